// The OS seam on Windows: ANSI file calls, LockFileEx lock files, local time.
// Files we read are opened with every share flag. Even so a rename cannot
// replace a file while any handle has it open (Wine refuses it whatever the
// share flags), so replacing renames are retried and readers of replaced
// files take the writers' lock file.
#include <windows.h>

#include <atomic>
#include <new>

#include "kivbase.h"
#include "shared/move_replacing_win.h"
#include "sys.h"

namespace kivbase::sys {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

uint32_t win_error() {
  DWORD e = GetLastError();
  return e != 0 ? static_cast<uint32_t>(e) : static_cast<uint32_t>(ERROR_GEN_FAILURE);
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

// How long a reader waits for the writers' lock: as long as a replacing
// rename waits for readers.
constexpr ULONGLONG kWaitForOthersMs = kivbase_shared::kReplaceWaitMs;
using kivbase_shared::move_replacing;

// Opens `path` for reading, sharing it with every other opener; 0 with *h
// set, else the error (`missing` says whether the file is not there).
uint32_t open_for_reading(const std::string& path, HANDLE* h, bool& missing) {
  missing = false;
  *h = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (*h != INVALID_HANDLE_VALUE) return 0;
  DWORD e = GetLastError();
  missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  return e != 0 ? static_cast<uint32_t>(e) : static_cast<uint32_t>(ERROR_GEN_FAILURE);
}

// Appends what `h` holds from here to its end; ERROR_FILE_TOO_LARGE once
// more than `max` bytes came (a file that grew while it was read).
uint32_t read_to_end(HANDLE h, uint64_t max, std::string& out) {
  char buf[16384];
  try {
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return win_error();
      if (n == 0) return 0;
      if (out.size() + static_cast<uint64_t>(n) > max) return ERROR_FILE_TOO_LARGE;
      out.append(buf, n);
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace

LocalTime local_time_now() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

uint64_t unix_time_sec() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpochDiff = 116444736000000000ULL;  // 1601 -> 1970 in 100 ns units
  return t > kEpochDiff ? (t - kEpochDiff) / 10000000ULL : 0;
}

uint32_t current_pid() { return static_cast<uint32_t>(GetCurrentProcessId()); }

ProcessState process_start_ms(uint32_t pid, uint64_t* start_ms) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER ? ProcessState::gone : ProcessState::unknown;
  // A handle still open somewhere keeps an ended process's object alive.
  DWORD code = 0;
  FILETIME created, exited, kernel, user;
  ProcessState state = ProcessState::unknown;
  if (GetExitCodeProcess(h, &code) && code != STILL_ACTIVE) {
    state = ProcessState::gone;
  } else if (GetProcessTimes(h, &created, &exited, &kernel, &user)) {
    uint64_t t = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    constexpr uint64_t kEpochDiff = 116444736000000000ULL;  // 1601 -> 1970 in 100 ns units
    *start_ms = t > kEpochDiff ? (t - kEpochDiff) / 10000ULL : 0;
    state = ProcessState::running;
  }
  CloseHandle(h);
  return state;
}

uint32_t make_dirs(const std::string& dir) {
  if (dir.empty()) return ERROR_INVALID_PARAMETER;
  DWORD attr = GetFileAttributesA(dir.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) return (attr & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_DIRECTORY;
  // Skip a drive ("C:\") or UNC ("\\server\share\") prefix: those cannot be made.
  size_t start = 0;
  if (dir.size() >= 2 && dir[1] == ':') {
    start = 2;
  } else if (dir.size() >= 2 && is_sep(dir[0]) && is_sep(dir[1])) {
    int seps = 0;
    for (start = 2; start < dir.size() && seps < 2; ++start) {
      if (is_sep(dir[start])) ++seps;
    }
  }
  for (size_t pos = start + 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && !is_sep(dir[pos])) continue;
    std::string part = dir.substr(0, pos);
    CreateDirectoryA(part.c_str(), nullptr);  // the final check says whether it worked
  }
  attr = GetFileAttributesA(dir.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return win_error();
  return (attr & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_DIRECTORY;
}

bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

uint64_t file_size(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

uint32_t remove_file(const std::string& path) {
  if (DeleteFileA(path.c_str())) return 0;
  DWORD e = GetLastError();
  return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? 0 : static_cast<uint32_t>(e);
}

uint32_t rename_over(const std::string& from, const std::string& to) {
  return move_replacing(from.c_str(), to.c_str()) ? 0 : win_error();
}

// The times of a file that a writer has open may lag its writes, and a
// rename over keeps the creation time: no stamp is trusted here.
uint32_t file_stamp(const std::string&, FileStamp&, bool& missing) {
  missing = false;
  return ERROR_NOT_SUPPORTED;
}

uint32_t read_file(const std::string& path, std::string& out, bool& missing) {
  out.clear();
  HANDLE h = INVALID_HANDLE_VALUE;
  if (uint32_t rc = open_for_reading(path, &h, missing); rc != 0) return rc;
  uint32_t rc = read_to_end(h, UINT64_MAX, out);
  CloseHandle(h);
  return rc;
}

uint32_t read_regular_file(const std::string& path, uint64_t max, std::string& out, bool& missing) {
  out.clear();
  HANDLE h = INVALID_HANDLE_VALUE;
  if (uint32_t rc = open_for_reading(path, &h, missing); rc != 0) return rc;
  uint32_t rc = 0;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    rc = ERROR_BAD_FILE_TYPE;  // a device ("NUL", "CON") or a pipe
  } else if (!GetFileInformationByHandle(h, &info)) {
    rc = win_error();
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    rc = ERROR_DIRECTORY;
  } else if (((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) > max) {
    rc = ERROR_FILE_TOO_LARGE;
  }
  if (rc == 0) rc = read_to_end(h, max, out);
  CloseHandle(h);
  if (rc != 0) out.clear();
  return rc;
}

uint32_t read_file_of_writers(const std::string& path, const std::string& lock_path, std::string& out,
                              bool& missing) {
  HANDLE lock = CreateFileA(lock_path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock == INVALID_HANDLE_VALUE) return read_file(path, out, missing);
  // Exclusive, polled: readers never hold it together, so a waiting writer
  // gets its turn between them, and a writer that never lets go costs 2 s.
  OVERLAPPED ov{};
  bool locked = false;
  const ULONGLONG start = GetTickCount64();
  while (!(locked = LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0) &&
         GetTickCount64() - start < kWaitForOthersMs) {
    Sleep(1);
  }
  uint32_t rc = read_file(path, out, missing);
  if (locked) UnlockFileEx(lock, 0, 1, 0, &ov);
  CloseHandle(lock);
  return rc;
}

uint32_t write_file_atomic(const std::string& path, const std::string& content) {
  static std::atomic<uint32_t> counter{0};
  std::string tmp =
      path + ".tmp." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter.fetch_add(1));
  HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win_error();
  uint32_t rc = 0;
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0 && rc == 0) {
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(h, data, chunk, &n, nullptr) || n == 0) {
      rc = win_error();
      break;
    }
    data += n;
    left -= n;
  }
  if (rc == 0 && !FlushFileBuffers(h)) rc = win_error();
  CloseHandle(h);
  if (rc == 0 && !move_replacing(tmp.c_str(), path.c_str())) rc = win_error();
  if (rc != 0) DeleteFileA(tmp.c_str());
  return rc;
}

// "N": the handle is not inherited by child processes.
std::FILE* open_append(const std::string& path) { return std::fopen(path.c_str(), "abN"); }

struct FileLock {
  HANDLE handle;
};

FileLock* lock_file(const std::string& path, uint32_t* err) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = win_error();
    return nullptr;
  }
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)) {
    *err = win_error();
    CloseHandle(h);
    return nullptr;
  }
  auto* lock = new (std::nothrow) FileLock{h};
  if (lock == nullptr) {
    UnlockFileEx(h, 0, 1, 0, &ov);
    CloseHandle(h);
    *err = ERROR_NOT_ENOUGH_MEMORY;
  }
  return lock;
}

void unlock_file(FileLock* lock) {
  if (lock == nullptr) return;
  OVERLAPPED ov{};
  UnlockFileEx(lock->handle, 0, 1, 0, &ov);
  CloseHandle(lock->handle);
  delete lock;
}

void set_last_error(uint32_t code) { SetLastError(static_cast<DWORD>(code)); }
uint32_t last_error() { return static_cast<uint32_t>(GetLastError()); }

}  // namespace kivbase::sys

KIV_EXTERN_C uint32_t kiv_last_error(void) { return static_cast<uint32_t>(GetLastError()); }
