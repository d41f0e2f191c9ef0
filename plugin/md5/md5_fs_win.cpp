// Windows side of the MD5 file-system seam: _stat64 (64-bit size and times;
// st_ctime is the creation time there), CreateFileA with GetFileType before
// any read, a BCrypt MD5, and MoveFileExA without MOVEFILE_REPLACE_EXISTING.
// Device names are refused by their text: opening one may wait, connect to
// a pipe's server or reset a port.
#include <windows.h>

#include <bcrypt.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "md5/md5_fs.h"

namespace {

constexpr DWORD k_read_block = 256 * 1024;

bool is_separator(char c) { return c == '\\' || c == '/'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only `a` is upper-cased, so `b` must be given in capitals. A string shorter than n ends the loop
// at its terminator, before anything past it is read.
bool same_letters(const char* a, size_t n, const char* b) {
  if (std::strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (upper(a[i]) != b[i]) return false;
  }
  return true;
}

// A reserved DOS device name as the last component, with or without an
// extension or trailing spaces ("nul", "CON.txt", "COM1 ").
bool reserved_name(const char* component) {
  // The name ends at the first dot or colon, then loses its trailing spaces: "COM1 .txt" is cut to
  // "COM1 " and then to "COM1", n = 4.
  size_t n = 0;
  while (component[n] != '\0' && component[n] != '.' && component[n] != ':') ++n;
  while (n > 0 && component[n - 1] == ' ') --n;
  static const char* const k_names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* name : k_names) {
    if (same_letters(component, n, name)) return true;
  }
  // The exact length keeps longer names ordinary: "COM10" has n = 5 and passes, while "com0" is
  // refused.
  return n == 4 && (same_letters(component, 3, "COM") || same_letters(component, 3, "LPT")) &&
         component[3] >= '0' && component[3] <= '9';
}

// The device namespace ("\\.\", "\\?\" other than a drive or UNC file) or
// a reserved name.
bool device_path(const char* path) {
  // Each test runs only if the one before matched, so a short path is never read past its
  // terminator.
  if (is_separator(path[0]) && is_separator(path[1]) && (path[2] == '.' || path[2] == '?') &&
      is_separator(path[3])) {
    if (path[2] == '.') return true;
    const char* rest = path + 4;
    // "\\?\C:\a" leaves "C:\a" and goes on to the name check; "\\?\C:" lacks the separator after
    // the colon and counts as a device.
    bool drive = ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) && rest[1] == ':' &&
                 is_separator(rest[2]);
    bool unc = same_letters(rest, 3, "UNC") && is_separator(rest[3]);
    if (!drive && !unc) return true;
  }
  // The last component starts after the last separator or after a drive colon at index 1, so
  // "C:nul" yields "nul". A later colon is no boundary; reserved_name cuts there. A path ending in
  // a separator yields an empty component, which is not reserved.
  const char* last = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (is_separator(*p) || (*p == ':' && p == path + 1)) last = p + 1;
  }
  return reserved_name(last);
}

struct md5_provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  DWORD object_size = 0;
  NTSTATUS status = 0;
  // A failure of either call stays in status, so alg and object_size may be used only after status
  // has been checked.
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

// Hashes from the handle's current position to the end of the file. The caller keeps ownership of
// the handle; digest is filled only when 0 is returned, and *what is set only on failure.
int32_t hash_handle(HANDLE file, int64_t limit, unsigned char digest[16], const char** what) {
  const md5_provider& p = provider();
  if (!BCRYPT_SUCCESS(p.status)) {
    *what = "BCryptOpenAlgorithmProvider";
    return static_cast<int32_t>(p.status);
  }
  auto* object = static_cast<UCHAR*>(std::malloc(p.object_size));
  auto* buf = static_cast<UCHAR*>(std::malloc(k_read_block));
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
  // An earlier failure skips the loop, so all paths reach the one cleanup below.
  while (rc == 0) {
    DWORD n = 0;
    if (!ReadFile(file, buf, k_read_block, &n, nullptr)) {
      *what = "ReadFile";
      rc = static_cast<int32_t>(GetLastError());
    } else if (n == 0) {
      // A successful read of zero bytes is the end of the file; an empty file gets here on the
      // first pass and yields the MD5 of no data.
      if (!BCRYPT_SUCCESS(s = BCryptFinishHash(hash, digest, 16, 0))) {
        *what = "BCryptFinishHash";
        rc = static_cast<int32_t>(s);
      }
      break;
    } else if ((total += n) > limit) {
      *what = "ReadFile";
      // The bytes are counted as they come because the file may grow after its size was checked.
      // With a limit of 300000, a first block of 262144 passes and a full second one is refused
      // unhashed; exactly 300000 bytes are accepted.
      rc = MD5_FS_TOO_BIG;
    } else if (!BCRYPT_SUCCESS(s = BCryptHashData(hash, buf, n, 0))) {
      *what = "BCryptHashData";
      rc = static_cast<int32_t>(s);
    }
  }
  // The hash works inside `object`, so it is destroyed before that memory is freed.
  if (hash != nullptr) BCryptDestroyHash(hash);
  std::free(buf);
  std::free(object);
  return rc;
}

}  // namespace

int32_t md5_fs_stat(const char* path, md5_file_status* out) {
  // Null arguments skip this branch and get EINVAL from md5_fs_stat_with.
  if (path != nullptr && out != nullptr && device_path(path)) {
    *out = md5_file_status{};
    return 0;
  }
  return md5_fs_stat_with<struct _stat64>([](const char* p, struct _stat64* st) { return ::_stat64(p, st); }, path,
                                          out);
}

// "C:a" and "\a" are not absolute: the first depends on the drive's current directory, the second
// on the current drive.
bool md5_fs_path_is_absolute(const char* path) {
  if (path == nullptr) return false;
  bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  if (letter && path[1] == ':' && is_separator(path[2])) return true;
  return is_separator(path[0]) && is_separator(path[1]) && path[2] != '\0' && !is_separator(path[2]);
}

// `what` must not be null: it is written before the arguments are checked, and it still names
// CreateFileA after a success.
int32_t md5_fs_hash(const char* path, int64_t limit, unsigned char digest[16], const char** what) {
  *what = "CreateFileA";
  if (path == nullptr || digest == nullptr) return ERROR_INVALID_PARAMETER;
  if (device_path(path)) return MD5_FS_NOT_REGULAR;
  // Every share flag: hashing never gets in a writer's way.
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<int32_t>(GetLastError());
  int32_t rc = 0;
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  // The type is asked of the open handle, which catches a non-disk object whose name device_path
  // let through. From here on every branch only sets rc, so the handle is closed once below.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    *what = "GetFileType";
    rc = MD5_FS_NOT_REGULAR;
  } else if (!GetFileInformationByHandle(file, &info)) {
    *what = "GetFileInformationByHandle";
    rc = static_cast<int32_t>(GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *what = "GetFileInformationByHandle";
    rc = MD5_FS_NOT_REGULAR;
  } else if (!GetFileSizeEx(file, &size)) {
    *what = "GetFileSizeEx";
    rc = static_cast<int32_t>(GetLastError());
  } else if (size.QuadPart > limit) {
    *what = "GetFileSizeEx";
    rc = MD5_FS_TOO_BIG;
  } else {
    rc = hash_handle(file, limit, digest, what);
  }
  CloseHandle(file);
  return rc;
}

// Converts by way of UTF-16. `size` is limited to INT_MAX because the Windows call takes it as an
// int.
int32_t md5_fs_sqlite_name(const char* path, char* out, size_t size) {
  if (path == nullptr || out == nullptr || size == 0 || size > INT_MAX) return -1;
  // This call only measures; the length -1 makes the count include the terminator, so "C:\a" gives
  // 5. Bytes invalid in the code page fail here instead of being replaced.
  int wide_len = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (wide_len <= 0) return -1;
  auto* wide = static_cast<wchar_t*>(std::malloc(static_cast<size_t>(wide_len) * sizeof(wchar_t)));
  if (wide == nullptr) return -1;
  int32_t rc = -1;
  // An `out` that is too small makes the second conversion return 0, so a cut-off name is never
  // reported as success.
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, wide_len) == wide_len &&
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(size), nullptr, nullptr) > 0) {
    rc = 0;
  }
  std::free(wide);
  return rc;
}

int32_t md5_fs_move_aside(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return EINVAL;
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails too, instead of becoming a copy
  // and a delete.
  if (::MoveFileExA(from, to, 0) != 0) return 0;
  return static_cast<int32_t>(::GetLastError());
}
