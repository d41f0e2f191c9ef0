#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "spool_file.h"

namespace spool_os {

struct file {
  int fd;
};

file* open_append(const char* path, uint32_t* err) {
  const int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = static_cast<uint32_t>(errno);
    return nullptr;
  }
  auto* f = new (std::nothrow) file{fd};
  if (f == nullptr) {
    ::close(fd);
    *err = ENOMEM;
  }
  return f;
}

int64_t size(file* f) {
  struct stat st{};
  if (::fstat(f->fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool read_at(file* f, int64_t offset, char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(f->fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool truncate(file* f, int64_t length) { return ::ftruncate(f->fd, static_cast<off_t>(length)) == 0; }

bool append(file* f, const char* data, size_t n) {
  // One write takes a whole line unless a signal or a full disk cuts it
  // short; the rest then follows, and a process killed in between leaves a
  // torn last line, which the next call cuts.
  while (n > 0) {
    const ssize_t put = ::write(f->fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool keep_open() { return true; }

bool still_at(file* f, const char* path, int64_t* size) {
  struct stat at{};
  struct stat open_file{};
  if (::lstat(path, &at) != 0 || ::fstat(f->fd, &open_file) != 0) return false;
  if (!S_ISREG(at.st_mode) || at.st_dev != open_file.st_dev || at.st_ino != open_file.st_ino) return false;
  *size = static_cast<int64_t>(open_file.st_size);
  return true;
}

bool close(file* f) {
  const bool ok = ::close(f->fd) == 0;
  delete f;
  return ok;
}

}  // namespace spool_os
