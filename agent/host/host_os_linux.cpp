// caphost on Linux: stop signals are blocked in every thread and taken with
// sigtimedwait; the IPC client is a Unix-domain socket connection.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "host_os.h"
#include "kivbase.h"

namespace host_os {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int64_t recv_some(void* connection, char* buf, size_t size, std::string& error) {
  for (;;) {
    const ssize_t n = recv(*static_cast<int*>(connection), buf, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    error = std::string("no reply: ") + strerror(errno);
    return -1;
  }
}

}  // namespace

void prepare_stop() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool wait_stop(uint32_t timeout_ms) {
  const sigset_t set = stop_signals();
  timespec ts{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000L};
  return sigtimedwait(&set, nullptr, &ts) > 0;
}

lock_result lock_for_life(const char* path, std::string& holder, std::string& error) {
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::string("open ") + path + ": " + strerror(errno);
    return lock_result::failed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      char buf[32] = {};
      const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
      holder.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
      close(fd);
      return lock_result::busy;
    }
    error = std::string("flock ") + path + ": " + strerror(err);
    close(fd);
    return lock_result::failed;
  }
  // The descriptor stays open: the lock lives as long as the process.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the pid in the message of a second host is missing.
  }
  return lock_result::held;
}

void raw_stdout() {}

ipc_result ipc_request(const char* name, const std::string& line, std::string& reply, std::string& error) {
  char rel[128];
  char path[4096];
  str_snprintf(rel, sizeof rel, "@/../var/run/%s.sock", name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (dirutils_path_transform(rel, path, sizeof path) != 0 || strlen(path) >= sizeof addr.sun_path) {
    error = "endpoint path unusable: " + std::string(path);
    return ipc_result::no_endpoint;
  }
  memcpy(addr.sun_path, path, strlen(path) + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + strerror(errno);
    return ipc_result::io_error;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::string("no endpoint at ") + path + ": " + strerror(errno);
    close(fd);
    return ipc_result::no_endpoint;
  }
  // Dumps are written to the log before the reply: allow them time.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("send: ") + strerror(errno);
      close(fd);
      return ipc_result::io_error;
    }
    sent += static_cast<size_t>(n);
  }
  int connection = fd;
  const ipc_result result = read_reply_line(recv_some, &connection, reply, error);
  close(fd);
  return result;
}

file_state stat_file(const char* path) {
  file_state s;
  struct stat st {};
  if (stat(path, &st) != 0) return s;
  s.exists = true;
  s.id = (static_cast<uint64_t>(st.st_dev) << 40) ^ static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  return s;
}

int64_t read_file_from(const char* path, uint64_t offset, uint32_t max, std::string& out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string buf(max, '\0');
  const ssize_t n = pread(fd, buf.data(), max, static_cast<off_t>(offset));
  close(fd);
  if (n < 0) return -1;
  out.append(buf.data(), static_cast<size_t>(n));
  return n;
}

}  // namespace host_os
