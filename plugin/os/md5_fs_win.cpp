// Windows side of the MD5 file-system seam: the path is taken to UTF-16
// from the records' encoding (the ANSI code page or UTF-8, as the text
// setting says) and the wide functions do the rest, so that every name the
// records can hold reaches its file. _wstat64 (64-bit size and times;
// st_ctime is the creation time there), CreateFileW with GetFileType before
// any read, a BCrypt MD5, and MoveFileExA without MOVEFILE_REPLACE_EXISTING.
// Device names are refused by their text: opening one may wait, connect to
// a pipe's server or reset a port.
#include <windows.h>

#include <bcrypt.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <filesystem>
#include <system_error>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "os/md5_fs.h"
#include "os/os.h"

namespace {

constexpr DWORD kReadBlock = 256 * 1024;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool is_separator(char c) { return c == '\\' || c == '/'; }

wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool same_letters(const wchar_t* a, size_t n, const char* b) {
  if (std::strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (upper(a[i]) != static_cast<wchar_t>(b[i])) return false;
  }
  return true;
}

// A reserved DOS device name as the last component, with or without an
// extension or trailing spaces ("nul", "CON.txt", "COM1 ").
bool reserved_name(const wchar_t* component) {
  size_t n = 0;
  while (component[n] != L'\0' && component[n] != L'.' && component[n] != L':') ++n;
  while (n > 0 && component[n - 1] == L' ') --n;
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* name : kNames) {
    if (same_letters(component, n, name)) return true;
  }
  return n == 4 && (same_letters(component, 3, "COM") || same_letters(component, 3, "LPT")) &&
         component[3] >= L'0' && component[3] <= L'9';
}

bool drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The device namespace ("\\.\", "\\?\" other than a drive or UNC file) or
// a reserved name. Looked at in UTF-16, where a separator is never part of
// another character (as the trail byte of a double-byte code page may be).
bool device_path(const wchar_t* path) {
  if (is_separator(path[0]) && is_separator(path[1]) && (path[2] == L'.' || path[2] == L'?') &&
      is_separator(path[3])) {
    if (path[2] == L'.') return true;
    const wchar_t* rest = path + 4;
    bool drive = drive_letter(rest[0]) && rest[1] == L':' && is_separator(rest[2]);
    bool unc = same_letters(rest, 3, "UNC") && is_separator(rest[3]);
    if (!drive && !unc) return true;
  }
  const wchar_t* last = path;
  for (const wchar_t* p = path; *p != L'\0'; ++p) {
    if (is_separator(*p) || (*p == L':' && p == path + 1)) last = p + 1;
  }
  return reserved_name(last);
}

// A record's path in UTF-16: in place when it fits a record's path field,
// else on the heap. With UTF-8 a malformed sequence is refused: a lenient
// conversion would name another file. The ANSI code page converts as the
// narrow file functions always did.
struct wide_path {
  wchar_t* text = nullptr;
  DWORD error = 0;  // why text is null
  explicit wide_path(const char* path) {
    bool utf8 = os_text_encoding() == text_encoding::utf8;
    UINT code_page = utf8 ? CP_UTF8 : CP_ACP;
    DWORD flags = utf8 ? MB_ERR_INVALID_CHARS : 0;
    if (std::strlen(path) >= INT_MAX) {
      error = ERROR_FILENAME_EXCED_RANGE;
      return;
    }
    if (MultiByteToWideChar(code_page, flags, path, -1, local_, kLocalUnits) > 0) {
      text = local_;
      return;
    }
    error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) return;
    int units = MultiByteToWideChar(code_page, flags, path, -1, nullptr, 0);
    if (units <= 0) {
      error = GetLastError();
      return;
    }
    heap_ = static_cast<wchar_t*>(cp_malloc(static_cast<size_t>(units) * sizeof(wchar_t)));
    if (heap_ == nullptr) {
      error = ERROR_NOT_ENOUGH_MEMORY;
    } else if (MultiByteToWideChar(code_page, flags, path, -1, heap_, units) != units) {
      error = GetLastError();
    } else {
      text = heap_;
    }
  }
  ~wide_path() { std::free(heap_); }
  wide_path(const wide_path&) = delete;
  wide_path& operator=(const wide_path&) = delete;

 private:
  static constexpr int kLocalUnits = 1025;  // a record's path field, terminator included
  wchar_t local_[kLocalUnits];
  wchar_t* heap_ = nullptr;
};

// The C library's code for a failed conversion.
int32_t errno_of(DWORD error) {
  switch (error) {
    case ERROR_NO_UNICODE_TRANSLATION: return EILSEQ;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EINVAL;
  }
}

struct md5_provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  DWORD object_size = 0;
  NTSTATUS status = 0;
  md5_provider() {
    status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    if (BCRYPT_SUCCESS(status)) {
      DWORD got = 0;
      status = BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_size),
                                 sizeof object_size, &got, 0);
    }
  }
};

// Opened once, on first use (thread-safe initialisation), kept for the life
// of the process.
const md5_provider& provider() {
  static md5_provider p;
  return p;
}

int32_t hash_handle(HANDLE file, int64_t limit, unsigned char digest[16], const char** what) {
  const md5_provider& p = provider();
  if (!BCRYPT_SUCCESS(p.status)) {
    *what = "BCryptOpenAlgorithmProvider";
    return static_cast<int32_t>(p.status);
  }
  auto* object = static_cast<UCHAR*>(std::malloc(p.object_size));
  auto* buf = static_cast<UCHAR*>(std::malloc(kReadBlock));
  BCRYPT_HASH_HANDLE hash = nullptr;
  int32_t rc = 0;
  NTSTATUS s = 0;
  if (object == nullptr || buf == nullptr) {
    *what = "malloc";
    rc = ERROR_NOT_ENOUGH_MEMORY;
  } else if (!BCRYPT_SUCCESS(s = BCryptCreateHash(p.alg, &hash, object, p.object_size, nullptr, 0, 0))) {
    *what = "BCryptCreateHash";
    rc = static_cast<int32_t>(s);
  }
  int64_t total = 0;
  while (rc == 0) {
    DWORD n = 0;
    if (!ReadFile(file, buf, kReadBlock, &n, nullptr)) {
      *what = "ReadFile";
      rc = static_cast<int32_t>(GetLastError());
    } else if (n == 0) {
      if (!BCRYPT_SUCCESS(s = BCryptFinishHash(hash, digest, 16, 0))) {
        *what = "BCryptFinishHash";
        rc = static_cast<int32_t>(s);
      }
      break;
    } else if ((total += n) > limit) {
      *what = "ReadFile";
      rc = kMd5FsTooBig;
    } else if (!BCRYPT_SUCCESS(s = BCryptHashData(hash, buf, n, 0))) {
      *what = "BCryptHashData";
      rc = static_cast<int32_t>(s);
    }
  }
  if (hash != nullptr) BCryptDestroyHash(hash);
  std::free(buf);
  std::free(object);
  return rc;
}

}  // namespace

int32_t md5_fs_stat(const char* path, md5_file_status* out) {
  if (path == nullptr || out == nullptr) return EINVAL;
  wide_path wide(path);
  if (wide.text == nullptr) return errno_of(wide.error);
  if (device_path(wide.text)) {
    *out = md5_file_status{};
    return 0;
  }
  return md5_fs_stat_with<struct _stat64>([](const wchar_t* p, struct _stat64* st) { return ::_wstat64(p, st); },
                                          wide.text, out);
}

bool md5_fs_path_is_absolute(const char* path) {
  if (path == nullptr) return false;
  bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  if (letter && path[1] == ':' && is_separator(path[2])) return true;
  return is_separator(path[0]) && is_separator(path[1]) && path[2] != '\0' && !is_separator(path[2]);
}

int32_t md5_fs_hash(const char* path, int64_t limit, unsigned char digest[16], const char** what) {
  *what = "MultiByteToWideChar";
  if (path == nullptr || digest == nullptr) return ERROR_INVALID_PARAMETER;
  wide_path wide(path);
  if (wide.text == nullptr) return static_cast<int32_t>(wide.error);
  if (device_path(wide.text)) return kMd5FsNotRegular;
  *what = "CreateFileW";
  // Every share flag: hashing never gets in a writer's way.
  HANDLE file = CreateFileW(wide.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<int32_t>(GetLastError());
  int32_t rc = 0;
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  if (GetFileType(file) != FILE_TYPE_DISK) {
    *what = "GetFileType";
    rc = kMd5FsNotRegular;
  } else if (!GetFileInformationByHandle(file, &info)) {
    *what = "GetFileInformationByHandle";
    rc = static_cast<int32_t>(GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *what = "GetFileInformationByHandle";
    rc = kMd5FsNotRegular;
  } else if (!GetFileSizeEx(file, &size)) {
    *what = "GetFileSizeEx";
    rc = static_cast<int32_t>(GetLastError());
  } else if (size.QuadPart > limit) {
    *what = "GetFileSizeEx";
    rc = kMd5FsTooBig;
  } else {
    rc = hash_handle(file, limit, digest, what);
  }
  CloseHandle(file);
  return rc;
}

int32_t md5_fs_sqlite_name(const char* path, char* out, size_t size) {
  if (path == nullptr || out == nullptr || size == 0 || size > INT_MAX) return -1;
  int wide_len = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (wide_len <= 0) return -1;
  auto* wide = static_cast<wchar_t*>(std::malloc(static_cast<size_t>(wide_len) * sizeof(wchar_t)));
  if (wide == nullptr) return -1;
  int32_t rc = -1;
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, wide_len) == wide_len &&
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(size), nullptr, nullptr) > 0) {
    rc = 0;
  }
  std::free(wide);
  return rc;
}

int32_t md5_fs_make_parent_dirs(const char* path) {
  if (path == nullptr) return EINVAL;
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return 0;
  std::filesystem::create_directories(parent, ec);
  return ec ? ec.value() : 0;
}

int32_t md5_fs_move_aside(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return EINVAL;
  if (::MoveFileExA(from, to, 0) != 0) return 0;
  return static_cast<int32_t>(::GetLastError());
}
