// Windows side of the MD5 file-system seam: the path is taken to UTF-16
// from the records' encoding (the ANSI code page or UTF-8, as the text
// setting says) and the wide functions do the rest, so that every name the
// records can hold reaches its file. A file's status comes from the file
// itself: CreateFileW for its attributes only, GetFileType and
// GetFileInformationByHandle (volume serial number, file index, 64-bit
// size, write and creation times in 100 ns); the hash opens it with
// CreateFileW, checks the same on that handle before any read, and feeds
// a BCrypt MD5. MoveFileExA without MOVEFILE_REPLACE_EXISTING moves the
// database aside; GetFileAttributesA tells what stands at its name. The
// database's directory is taken as given: SQLite refuses no link on the
// way to a file on Windows. Device names are refused by their text: opening one may
// wait, connect to a pipe's server or reset a port.
#include <windows.h>

#include <bcrypt.h>
#include <errno.h>

#include <climits>
#include <filesystem>
#include <system_error>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/guard.h"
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

// The C library's code for a failed conversion or open, as its own file
// functions report them.
int32_t errno_of(DWORD error) {
  switch (error) {
    case ERROR_NO_UNICODE_TRANSLATION: return EILSEQ;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANT_ACCESS_FILE: return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    default: return EIO;
  }
}

// FILETIME counts 100 ns steps since 1601; these since 1970.
constexpr int64_t kTicksTo1970 = 116444736000000000;
constexpr int64_t kTicksPerSec = 10000000;
constexpr int64_t kNsPerTick = 100;

// 100 ns steps since 1970 (a time past what 63 bits hold stays at the most).
int64_t ticks_since_1970(const FILETIME& t) {
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  if (ticks > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX - kTicksTo1970;
  return static_cast<int64_t>(ticks) - kTicksTo1970;
}

// Whole seconds, rounded down also before 1970.
int64_t floor_seconds(int64_t ticks) {
  return ticks >= 0 ? ticks / kTicksPerSec : -((-ticks + kTicksPerSec - 1) / kTicksPerSec);
}

// Nanoseconds; the few times beyond what 64 bits of nanoseconds hold (before
// 1678, after 2262) stay at the edge, their seconds are exact.
int64_t nanoseconds(int64_t ticks) {
  if (ticks > INT64_MAX / kNsPerTick) return INT64_MAX;
  if (ticks < INT64_MIN / kNsPerTick) return INT64_MIN;
  return ticks * kNsPerTick;
}

// The status of a disk file (GetFileType said FILE_TYPE_DISK).
void status_of(const BY_HANDLE_FILE_INFORMATION& info, md5_file_status* out) {
  const int64_t written = ticks_since_1970(info.ftLastWriteTime);
  const int64_t created = ticks_since_1970(info.ftCreationTime);
  out->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  out->mtime = floor_seconds(written);
  out->ctime = floor_seconds(created);
  out->regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  out->device = info.dwVolumeSerialNumber;
  out->file_id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out->mtime_ns = nanoseconds(written);
  out->ctime_ns = nanoseconds(created);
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
  // The attributes only, every share flag (no writer or deleter is kept
  // out, no sharing mode of theirs keeps us out), and backup semantics so
  // a directory opens too and is told apart by its status.
  HANDLE file = CreateFileW(wide.text, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return errno_of(GetLastError());
  int32_t rc = 0;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK) {
    *out = md5_file_status{};  // a pipe or character device: not regular, no file to name
  } else if (!GetFileInformationByHandle(file, &info)) {
    rc = errno_of(GetLastError());
  } else {
    status_of(info, out);
  }
  CloseHandle(file);
  return rc;
}

bool md5_fs_path_is_absolute(const char* path) {
  if (path == nullptr) return false;
  bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  if (letter && path[1] == ':' && is_separator(path[2])) return true;
  return is_separator(path[0]) && is_separator(path[1]) && path[2] != '\0' && !is_separator(path[2]);
}

int32_t md5_fs_hash(const char* path, int64_t limit, const md5_file_status* expect, unsigned char digest[16],
                    const char** what, md5_fs_match match) {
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
  md5_file_status opened{};
  if (GetFileType(file) != FILE_TYPE_DISK) {
    *what = "GetFileType";
    rc = kMd5FsNotRegular;
  } else if (!GetFileInformationByHandle(file, &info)) {
    *what = "GetFileInformationByHandle";
    rc = static_cast<int32_t>(GetLastError());
  } else {
    status_of(info, &opened);
    *what = "GetFileInformationByHandle";
    if (!opened.regular) {
      rc = kMd5FsNotRegular;
    } else if (expect != nullptr && !md5_fs_matches(opened, *expect, match)) {
      // The name now leads to another file, or this one changed since its
      // status was taken: its bytes would be stored under that status.
      rc = kMd5FsChanged;
    } else if (opened.size > limit) {
      rc = kMd5FsTooBig;
    } else {
      rc = hash_handle(file, limit, digest, what);
    }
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

namespace {

int32_t make_parent_dirs(const char* path) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return 0;
  std::filesystem::create_directories(parent, ec);
  return ec ? ec.value() : 0;
}

}  // namespace

int32_t md5_fs_make_parent_dirs(const char* path) {
  if (path == nullptr) return EINVAL;
  // std::filesystem::path allocates, and throws for a name it cannot
  // convert: either is a directory not made.
  return guarded("md5_fs_make_parent_dirs", static_cast<int32_t>(ERROR_NOT_ENOUGH_MEMORY),
                 [path] { return make_parent_dirs(path); });
}

int32_t md5_fs_resolve_dir(const char* path, char* out, size_t size) {
  if (path == nullptr || out == nullptr || size == 0) return EINVAL;
  const size_t n = std::strlen(path);
  if (n >= size) return ENAMETOOLONG;
  std::memcpy(out, path, n + 1);
  return 0;
}

md5_fs_entry md5_fs_entry_at(const char* path) {
  if (path == nullptr) return md5_fs_entry::none;
  const DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return md5_fs_entry::none;
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return md5_fs_entry::other;
  }
  return md5_fs_entry::regular;
}

bool md5_fs_writable(const char* path) {
  if (path == nullptr) return false;
  const DWORD attributes = ::GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

int32_t md5_fs_move_aside(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return EINVAL;
  if (::MoveFileExA(from, to, 0) != 0) return 0;
  return static_cast<int32_t>(::GetLastError());
}
