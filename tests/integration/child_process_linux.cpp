#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "child_process.h"

extern char** environ;

namespace itest {

std::string self_dir() {
  char path[PATH_MAX] = {};
  // readlink adds no terminator, so the path is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  return std::filesystem::path(std::string(path, static_cast<size_t>(n))).parent_path().string();
}

std::string exe_name(const std::string& base) { return base; }

bool is_product_file(const std::string& file) {
  // The size check keeps the start position from wrapping below zero and leaves out a file named
  // just ".so".
  return file == "caphost" || (file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0);
}

bool place_file(const std::string& from, const std::string& to) { return symlink(from.c_str(), to.c_str()) == 0; }

// The reader joins the arguments with single spaces.
std::string command_line(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = exe;
  for (const std::string& a : args) line += " " + a;
  return line;
}

child start(const std::string& exe, const std::vector<std::string>& args, const std::string& output_file) {
  child c;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: descriptor 1 must be the file before it is
  // duplicated onto 2. Both streams then share one open file.
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // argv points into `exe` and `args`, without copies, and must end with a null pointer.
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    c.pid = pid;
    c.handle = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

int wait_exit(child& c, int timeout_ms) {
  if (c.handle == 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    // The child is polled before the deadline is checked, so a timeout of 0 still reports one that
    // has ended.
    pid_t r = waitpid(static_cast<pid_t>(c.pid), &status, WNOHANG);
    if (r == c.pid) {
      // Once reaped, the pid may be given to another process, so it must not be signalled again.
      c.handle = 0;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // An end by signal is told apart as 128 plus its number: SIGKILL (9) gives 137.
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool request_stop(child& c) { return c.handle != 0 && ::kill(static_cast<pid_t>(c.pid), SIGTERM) == 0; }

void kill(child& c) {
  if (c.handle == 0) return;
  ::kill(static_cast<pid_t>(c.pid), SIGKILL);
  int status = 0;
  // Blocks until the child is gone and reaped, so no zombie stays behind.
  waitpid(static_cast<pid_t>(c.pid), &status, 0);
  c.handle = 0;
}

bool graceful_stop_required() { return true; }

namespace {

int hold_db_lock(const char* db, const char* held, const char* release) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db, &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(conn, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return 1;
  }
  const int fd = ::open(held, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::access(release, F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int rc = sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(conn);
  return rc == SQLITE_OK ? 0 : 1;
}

}  // namespace

int child_main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], kHoldDbLock) == 0) return hold_db_lock(argv[2], argv[3], argv[4]);
  if (argc != 5 || std::strcmp(argv[1], kStatusRequestAs) != 0) return -1;
  const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  const auto gid = static_cast<gid_t>(std::strtoul(argv[3], nullptr, 10));
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 3;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(argv[4]);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || len >= sizeof addr.sun_path) return 3;
  std::memcpy(addr.sun_path, argv[4], len + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno == EACCES ? 0 : 100 + (errno & 127);
  }
  // The endpoint may refuse the caller by closing at once: the write then
  // fails (EPIPE) instead of killing this helper with SIGPIPE (exit 141).
  const char request[] = "status\n";
  (void)!send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
  const timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char reply[16] = {};
  const ssize_t n = read(fd, reply, sizeof reply - 1);
  return n > 1 && reply[0] == '0' && reply[1] == ' ' ? 2 : 1;
}

}  // namespace itest
