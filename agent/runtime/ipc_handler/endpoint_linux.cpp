// Unix-domain socket endpoint at "@/../var/run/<name>.sock", mode 0600. A
// stale socket file (nobody accepting) is replaced; a live one, or any other
// kind of file, is left alone and the registration fails. Peers other than
// this user and root are turned away.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <new>
#include <string>

#include "endpoint_os.h"
#include "kivbase.h"
#include "private_dirs.h"

namespace ipc_os {

struct listener {
  int fd;
};

struct connection {
  int fd;
};

namespace {

constexpr const char* kSource = "ipc_handler";

// True only when nobody accepts on the socket at addr any more (the connect
// is refused). A live socket, or one this process may not even reach (say
// another user's), is not ours to remove.
bool socket_is_stale(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  return rc != 0 && err == ECONNREFUSED;
}

}  // namespace

listener* listen(const char* name) {
  char rel[128];
  char path[4096];
  str_snprintf(rel, sizeof rel, "@/../var/run/%s.sock", name);
  if (dirutils_path_transform(rel, path, sizeof path) != 0) {
    error_output(0, kSource, __LINE__, "%s: socket path cannot be formed\n", name);
    return nullptr;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    error_output(0, kSource, __LINE__, "%s: socket path too long (%zu bytes, at most %zu): %s\n", name,
                 strlen(path), sizeof addr.sun_path - 1, path);
    return nullptr;
  }
  memcpy(addr.sun_path, path, strlen(path) + 1);

  std::error_code ec;
  kivbase_shared::make_private_dirs(std::filesystem::path(path).parent_path(), ec);

  struct stat st {};
  if (::lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error_output(0, kSource, __LINE__, "%s: %s exists and is not a socket\n", name, path);
      return nullptr;
    }
    if (!socket_is_stale(addr)) {
      error_output(0, kSource, __LINE__, "%s: %s is served by another process or cannot be reached\n", name,
                   path);
      return nullptr;
    }
    ::unlink(path);
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_output(0, kSource, __LINE__, "%s: socket failed, errno: %d\n", name, errno);
    return nullptr;
  }
  // The mode is set before listen(): until then no client can connect, so
  // nobody slips in through the umask's wider mode.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path, 0600) != 0 ||
      ::listen(fd, 16) != 0) {
    error_output(0, kSource, __LINE__, "%s: cannot serve %s, errno: %d\n", name, path, errno);
    ::close(fd);
    return nullptr;
  }
  auto* l = new (std::nothrow) listener{fd};
  if (l == nullptr) ::close(fd);
  return l;
}

connection* accept(listener* l, char* refusal, size_t size) {
  if (size > 0) refusal[0] = '\0';
  const int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != ::geteuid() && cred.uid != 0)) {
    str_snprintf(refusal, size, "peer refused (uid %u)", static_cast<unsigned>(cred.uid));
    ::close(fd);
    return nullptr;
  }
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto* c = new (std::nothrow) connection{fd};
  if (c == nullptr) ::close(fd);
  return c;
}

int32_t read(connection* c, char* buf, uint32_t cap, uint32_t timeout_ms) {
  pollfd p{c->fd, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, static_cast<int>(timeout_ms));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return -1;
    break;
  }
  for (;;) {
    const ssize_t n = ::recv(c->fd, buf, cap, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<int32_t>(n);
  }
}

int32_t write_all(connection* c, const char* data, uint32_t len) {
  while (len > 0) {
    const ssize_t n = ::send(c->fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    len -= static_cast<uint32_t>(n);
  }
  return 0;
}

void close(connection* c) {
  ::close(c->fd);
  delete c;
}

void refuse(connection* c, const char* line) {
  // What is queued stays readable by the peer after the close.
  (void)::send(c->fd, line, strlen(line), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(c);
}

int32_t write_file_replacing(const char* path, const char* data, uint32_t len) {
  std::string tmp;
  int fd = -1;
  // A clash with a name already there is all but impossible with 64 random
  // bits; a few tries cover it without ever reusing a file someone made.
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      error_output(1, kSource, __LINE__, "status_output: getrandom failed, errno: %d\n", errno);
      return -1;
    }
    char suffix[32];
    str_snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random));
    tmp = std::string(path) + suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error_output(1, kSource, __LINE__, "status_output: open %s failed, errno: %d\n", tmp.c_str(), errno);
    return -1;
  }
  // The umask may only take bits away; 0600 holds whatever it is.
  const char* failed = nullptr;
  int err = 0;
  if (::fchmod(fd, 0600) != 0) {
    failed = "fchmod";
    err = errno;
  }
  while (failed == nullptr && len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = "write";
      err = n < 0 ? errno : EIO;
      break;
    }
    data += n;
    len -= static_cast<uint32_t>(n);
  }
  if (::close(fd) != 0 && failed == nullptr) {
    failed = "close";
    err = errno;
  }
  if (failed == nullptr && ::rename(tmp.c_str(), path) != 0) {
    failed = "rename";
    err = errno;
  }
  if (failed != nullptr) {
    error_output(1, kSource, __LINE__, "status_output: %s of %s failed, errno: %d\n", failed, tmp.c_str(), err);
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

}  // namespace ipc_os
