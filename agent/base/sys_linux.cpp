// The OS seam on Linux: POSIX files, flock lock files, local time.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "kivbase.h"
#include "sys.h"

namespace kivbase::sys {

namespace {

thread_local uint32_t t_last_error = 0;

uint32_t errno_code() { return errno > 0 ? static_cast<uint32_t>(errno) : EIO; }

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Appends what `fd` holds from here to its end; EFBIG once more than `max`
// bytes came (a file that grew while it was read).
uint32_t read_to_end(int fd, uint64_t max, std::string& out) {
  char buf[16384];
  try {
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_code();
      }
      if (n == 0) return 0;
      if (out.size() + static_cast<uint64_t>(n) > max) return EFBIG;
      out.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace

LocalTime local_time_now() {
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

uint64_t unix_time_sec() {
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec > 0 ? static_cast<uint64_t>(ts.tv_sec) : 0;
}

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

// /proc/<pid>/stat: the state (field 3) and the start in clock ticks after
// boot (field 22); /proc/stat: the boot time ("btime", seconds since 1970).
ProcessState process_start_ms(uint32_t pid, uint64_t* start_ms) {
  std::string stat;
  bool missing = false;
  uint32_t err = read_file("/proc/" + std::to_string(pid) + "/stat", stat, missing);
  if (err != 0) return (missing || err == ESRCH) ? ProcessState::gone : ProcessState::unknown;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return ProcessState::unknown;
  // Fields after the command name, from field 3 on, one blank apart.
  std::vector<std::string_view> fields;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    size_t e = rest.find(' ');
    fields.push_back(rest.substr(0, e));
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  }
  if (fields.size() < 20 || fields[0].empty()) return ProcessState::unknown;
  if (fields[0][0] == 'Z' || fields[0][0] == 'X') return ProcessState::gone;
  uint64_t ticks = 0;
  for (char c : fields[19]) {
    if (c < '0' || c > '9') return ProcessState::unknown;
    ticks = ticks * 10 + static_cast<uint64_t>(c - '0');
  }
  // The boot time stays as it is (unless the clock is set), so it is read once.
  static std::atomic<uint64_t> boot_sec{0};
  uint64_t btime = boot_sec.load(std::memory_order_relaxed);
  if (btime == 0) {
    std::string boot;
    if (read_file("/proc/stat", boot, missing) != 0) return ProcessState::unknown;
    size_t at = boot.find("\nbtime ");
    if (at == std::string::npos) return ProcessState::unknown;
    btime = std::strtoull(boot.c_str() + at + 7, nullptr, 10);
    boot_sec.store(btime, std::memory_order_relaxed);
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  if (btime == 0 || hz <= 0) return ProcessState::unknown;
  *start_ms = btime * 1000 + ticks * 1000 / static_cast<uint64_t>(hz);
  return ProcessState::running;
}

uint32_t make_dirs(const std::string& dir) {
  if (dir.empty()) return EINVAL;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // Make every missing ancestor, from the top down.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno_code();
  }
  if (::stat(dir.c_str(), &st) != 0) return errno_code();
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

uint64_t file_size(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint32_t remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno_code();
}

uint32_t rename_over(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno_code();
}

uint32_t read_file(const std::string& path, std::string& out, bool& missing) {
  out.clear();
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link reads as no file: its target's content must not be copied
    // into the file written in its place.
    if (errno == ELOOP) {
      missing = true;
      return ENOENT;
    }
    missing = errno == ENOENT;
    return errno_code();
  }
  uint32_t rc = read_to_end(fd, UINT64_MAX, out);
  ::close(fd);
  return rc;
}

// A rename replaces a file that readers hold open: no lock needed.
uint32_t file_stamp(const std::string& path, FileStamp& stamp, bool& missing) {
  struct stat st{};
  missing = false;
  if (::stat(path.c_str(), &st) != 0) {
    missing = errno == ENOENT;
    return errno_code();
  }
  stamp.dev = static_cast<uint64_t>(st.st_dev);
  stamp.ino = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  stamp.ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
  stamp.ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return 0;
}

uint32_t read_file_of_writers(const std::string& path, const std::string&, std::string& out, bool& missing) {
  return read_file(path, out, missing);
}

uint32_t read_regular_file(const std::string& path, uint64_t max, std::string& out, bool& missing) {
  out.clear();
  missing = false;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return errno_code();
  }
  struct stat st{};
  uint32_t rc = 0;
  if (::fstat(fd, &st) != 0) {
    rc = errno_code();
  } else if (S_ISDIR(st.st_mode)) {
    rc = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    rc = EINVAL;
  } else if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max) {
    rc = EFBIG;
  }
  if (rc == 0) rc = read_to_end(fd, max, out);
  ::close(fd);
  if (rc != 0) out.clear();
  return rc;
}

uint32_t write_file_atomic(const std::string& path, const std::string& content) {
  // Unique within the directory: pid plus a per-process counter.
  static std::atomic<uint32_t> counter{0};
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  // The name can be guessed: only a file made here and now is written, never
  // one (or a link) found under it. One left by a killed process whose pid
  // came round again goes first.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), flags, 0644);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), flags, 0644);
  if (fd < 0) return errno_code();
  uint32_t rc = 0;
  if (!write_all(fd, content.data(), content.size()) || ::fsync(fd) != 0) rc = errno_code();
  if (::close(fd) != 0 && rc == 0) rc = errno_code();
  if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rc = errno_code();
  if (rc != 0) ::unlink(tmp.c_str());
  return rc;
}

std::FILE* open_append(const std::string& path) {
  // Owner-only whatever the umask, and never through a link at the name.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 022) != 0 && st.st_uid == ::geteuid()) {
    ::fchmod(fd, st.st_mode & 0755);  // made writable by others before: no longer
  }
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) ::close(fd);
  return f;
}

struct FileLock {
  int fd;
};

FileLock* lock_file(const std::string& path, uint32_t* err) {
  // Nothing is written to a lock file: a link at its name is replaced
  // rather than followed to wherever it points.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    *err = errno_code();
    return nullptr;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    *err = errno_code();
    ::close(fd);
    return nullptr;
  }
  auto* lock = new (std::nothrow) FileLock{fd};
  if (lock == nullptr) {
    ::close(fd);  // closing releases the lock
    *err = ENOMEM;
  }
  return lock;
}

void unlock_file(FileLock* lock) {
  if (lock == nullptr) return;
  ::flock(lock->fd, LOCK_UN);
  ::close(lock->fd);
  delete lock;
}

// Also into errno, where a caller reads the OS's last error.
void set_last_error(uint32_t code) {
  t_last_error = code;
  errno = static_cast<int>(code);
}
uint32_t last_error() { return t_last_error; }

}  // namespace kivbase::sys

KIV_EXTERN_C uint32_t kiv_last_error(void) { return kivbase::sys::last_error(); }
