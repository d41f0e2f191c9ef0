// caphost on Linux: stop signals are blocked in every thread and taken with
// sigtimedwait; the IPC client is a Unix-domain socket connection.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "host_os.h"
#include "kivbase.h"

// Gives caphost its stop requests, host lock, IPC requests, file reads and child processes through
// plain system calls. The functions share no variables here; what ties them together is kernel
// state. The signal mask set by prepare_stop is what wait_stop relies on, and the flock taken by
// lock_for_life is what lock_is_held probes. A child passes from spawn, which fills in its pid and
// handle, to wait_child, which reaps it and clears the handle.
extern char** environ;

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
    // The receive timeout set in ipc_request shows up here as a failed recv, so a silent peer ends
    // the read with -1 instead of blocking it for good.
    const ssize_t n = recv(*static_cast<int*>(connection), buf, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    error = std::string("no reply: ") + strerror(errno);
    return -1;
  }
}

std::string file_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The pid text the holder wrote into the lock file, without its line end.
std::string holder_pid(int fd) {
  char buf[32] = {};
  // An empty or unreadable file gives an empty text, so callers can still report the lock without
  // a pid.
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  std::string pid(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\0')) pid.pop_back();
  return pid;
}

}  // namespace

void prepare_stop() {
  const sigset_t set = stop_signals();
  // Changes the calling thread's mask only. A thread made before this call would keep the signals
  // unblocked, and their default action would end the process before wait_stop could take them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool wait_stop(uint32_t timeout_ms) {
  const sigset_t set = stop_signals();
  // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps the nanoseconds below one second, as
  // sigtimedwait demands.
  timespec ts{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000L};
  // Taking the signal consumes it, so one request gives true once. A timeout gives -1 and hence
  // false.
  return sigtimedwait(&set, nullptr, &ts) > 0;
}

lock_result lock_for_life(const char* path, std::string& holder, std::string& error) {
  // Truncated and rewritten below: through a link that would wipe its target.
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::string("open ") + path + ": " + strerror(errno);
    return lock_result::failed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since the calls that follow may change errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      holder = holder_pid(fd);
      close(fd);
      return lock_result::busy;
    }
    error = std::string("flock ") + path + ": " + strerror(err);
    close(fd);
    return lock_result::failed;
  }
  // The descriptor stays open: the lock lives as long as the process.
  const std::string pid = std::to_string(getpid()) + "\n";
  // Done only once the lock is won, so a refused host leaves the holder's pid readable. Without
  // the truncation, "99" written over "12345" would leave "45" on a second line.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the pid in the message of a second host is missing.
  }
  return lock_result::held;
}

bool lock_is_held(const char* path, std::string& holder) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock conflicts with the exclusive one of lock_for_life but not with another probe, so
  // two checks at once don't take each other for a host. Errors other than EWOULDBLOCK count as
  // not held.
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (held) holder = holder_pid(fd);
  // Also drops the shared lock if the probe got it.
  close(fd);
  return held;
}

void raw_stdout() {}

ipc_result ipc_request(const char* name, const std::string& line, std::string& reply, std::string& error) {
  char rel[128];
  char path[4096];
  str_snprintf(rel, sizeof rel, "@/../var/run/%s.sock", name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, terminator included, so a path of 108 characters or more is
  // refused here rather than cut to a different name.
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
  // A missing socket file and one with no listener behind it both give no_endpoint; failures after
  // the connection stands give io_error.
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
    // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a peer that has
    // closed into an EPIPE error; otherwise SIGPIPE would by default end the process.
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
  // Inode numbers are unique only within a device, so the device number is mixed in from bit 40
  // up: device 2, inode 5 gives 2199023255557.
  s.id = (static_cast<uint64_t>(st.st_dev) << 40) ^ static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  return s;
}

int64_t read_file_from(const char* path, uint64_t offset, uint32_t max, std::string& out) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string buf(max, '\0');
  // At or past the end of the file this reads 0 bytes and `out` stays as it was. Fewer than max
  // bytes may come, so the next offset must follow from the returned count.
  const ssize_t n = pread(fd, buf.data(), max, static_cast<off_t>(offset));
  close(fd);
  if (n < 0) return -1;
  out.append(buf.data(), static_cast<size_t>(n));
  return n;
}

std::string self_image() {
  char path[PATH_MAX] = {};
  // readlink writes no terminator, so the length comes from its result.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The reader joins the arguments with single spaces.
std::string self_command_line() {
  std::string raw;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return raw;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  // The kernel ends each argument with a null byte: "a", "b c" turns into "a b c", and the bounds
  // between arguments are lost.
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

std::string user_name() {
  char buf[4096];
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives success with `found` null, hence both tests. The name lies in
  // `buf`, so it must be copied into the returned string.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return std::string();
  return found->pw_name;
}

int self_pid() { return static_cast<int>(getpid()); }

std::string command_line(const std::string& exe, const std::vector<std::string>& args) {
  // Has to match the first argument spawn passes and the joining in self_command_line. Nothing is
  // quoted: /opt/x/tool with "a" and "b c" gives "tool a b c".
  std::string line = file_name(exe);
  for (const std::string& a : args) line += " " + a;
  return line;
}

std::string cwd_form(const std::string& dir) { return dir; }

std::vector<std::string> reported_forms(const std::string& text) { return {text}; }

std::vector<std::string> reported_forms(const std::string& text, size_t kept) {
  if (text.size() <= kept) return {text};
  // Not inside a UTF-8 sequence: back off over continuation bytes.
  size_t n = kept;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // text[n] is the first byte dropped. For "aé" (61 C3 A9) and kept 2 it is A9, a continuation
  // byte, so n falls to 1 and "a" remains.
  return {text.substr(0, n)};
}

std::string temp_dir() {
  const char* tmp = getenv("TMPDIR");
  // A relative or empty TMPDIR is passed over.
  return tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
}

bool make_private_temp_dir(const std::string& prefix, std::string& path, std::string& error) {
  std::string name = temp_dir() + "/" + prefix + "XXXXXX";
  if (mkdtemp(name.data()) == nullptr) {
    error = "mkdtemp " + name + ": " + strerror(errno);
    return false;
  }
  path = name;
  return true;
}

bool file_md5(const std::string& path, std::string& hex, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "open " + path + ": " + strerror(errno);
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  char buf[1 << 16];
  ssize_t n;
  while (ok && (n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "read " + path + ": " + strerror(errno);
      ok = false;
      break;
    }
    ok = EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &size) == 1 && size == 16;
  EVP_MD_CTX_free(ctx);
  close(fd);
  if (!ok) {
    // Keeps the reason a failed read has already given; the digest calls set no text themselves.
    if (error.empty()) error = "MD5 of " + path + " failed";
    return false;
  }
  hex = md5_hex(digest);
  return true;
}

bool spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd, child& out,
           std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these in the order added: descriptor 1 must be on the null device before 2
  // is made a copy of it.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const std::string name = file_name(exe);
  std::vector<char*> argv;
  // argv only points into `name` and `args`, which must outlive the posix_spawn call.
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number itself, so the message uses rc and not errno.
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "posix_spawn " + exe + ": " + strerror(rc);
    return false;
  }
  out.pid = pid;
  out.handle = pid;
  return true;
}

int wait_child(child& c, uint32_t timeout_ms) {
  if (c.handle == 0) return -1;
  // Polls every 10 ms and counts the sleeps, not real time: a timeout of 25 looks at 0, 10, 20 and
  // 30 before giving up, and 0 looks once.
  for (uint32_t waited = 0;; waited += 10) {
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(c.pid), &status, WNOHANG);
    if (r == c.pid) {
      // Once reaped, the pid may be given to another process; the cleared handle makes a further
      // call return -1 at the top.
      c.handle = 0;
      // A child ended by a signal gives 128 plus its number, as shells do: SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    if (r < 0 || waited >= timeout_ms) return -1;
    usleep(10000);
  }
}

}  // namespace host_os
