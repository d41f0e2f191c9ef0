#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "kivbase.h"
#include "runtime_test_os.h"

extern char** environ;

namespace rt {

client::client(const char* name) : handle_(-1) {
  char rel[128];
  char path[4096];
  str_snprintf(rel, sizeof rel, "@/../var/run/%s.sock", name);
  if (dirutils_path_transform(rel, path, sizeof path) != 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, path, strlen(path) + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  handle_ = fd;
}

client::~client() { close(); }

bool client::valid() const { return handle_ >= 0; }

bool client::send(const std::string& bytes) {
  if (handle_ < 0) return false;
  return ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

std::string client::read_reply(uint32_t timeout_ms) {
  std::string out;
  if (handle_ < 0) return out;
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  char buf[256];
  while (poll(&p, 1, static_cast<int>(timeout_ms)) > 0) {
    const ssize_t n = recv(static_cast<int>(handle_), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.find('\n') != std::string::npos) break;
  }
  return out;
}

void client::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::string make_temp_dir() {
  char tmpl[] = "/tmp/rt_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d == nullptr ? std::string() : std::string(d);
}

void remove_tree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void set_env(const char* name, const char* value) { setenv(name, value, 1); }

std::string exe_dir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string program_suffix() { return ""; }

std::string library_suffix() { return ".so"; }

char separator() { return '/'; }

uint32_t process_id() { return static_cast<uint32_t>(getpid()); }

int run_program(const std::string& program, const std::vector<std::string>& args, std::string* output) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return -1;
  }
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) {
    if (output != nullptr) output->append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int close_thread_handle(cl_thread_handle handle) { return cl_thread_handle_close(handle); }

bool make_special_file(const std::string& path, const std::string& kind) {
  if (kind == "fifo") return mkfifo(path.c_str(), 0600) == 0;
  if (kind == "zero") return symlink("/dev/zero", path.c_str()) == 0;
  return false;
}

bool release_fifo_reader(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace rt
