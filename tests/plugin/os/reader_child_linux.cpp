// Children for the reader contract on Linux: `sh -c "sleep 30; :" <args>`
// in its own process group, as an unprivileged uid when the test runs as
// root, returned once the exec has happened.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/os.h"
#include "process/system_read.h"
#include "reader_child.h"

namespace reader_contract {

namespace {
constexpr uid_t kChildUid = 65534;
}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/reader_test_XXXXXX";
  path_ = mkdtemp(tmpl);
  chmod(path_.c_str(), 0755);  // the child may run as another uid
}

TempDir::~TempDir() { std::filesystem::remove_all(path_); }

struct Child::Handle {
  pid_t pid = -1;
};

Child::Child(const std::string& dir, const std::vector<std::string>& args, const std::string&)
    : handle_(new Handle) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    close(fds[0]);
    if (chdir(dir.c_str()) != 0) _exit(120);
    if (geteuid() == 0 && setuid(kChildUid) != 0) _exit(121);
    std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("sleep 30; :")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/bin/sh", argv.data());
    _exit(122);
  }
  close(fds[1]);
  char byte;
  while (read(fds[0], &byte, 1) > 0) {
  }
  close(fds[0]);  // closed by the exec
  // The exec closes the pipe before it lays out the new argument block, so
  // for a moment /proc/<pid>/cmdline reads empty: wait for the new one.
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  for (int tries = 0; tries < 10000; ++tries) {
    std::ifstream file(cmdline, std::ios::binary);
    std::string head(3, '\0');
    if (file.read(head.data(), 3) && head == std::string("sh\0", 3)) break;
    usleep(1000);
  }
  handle_->pid = pid;
}

Child::~Child() {
  if (handle_->pid > 0) {
    kill(-handle_->pid, SIGKILL);
    waitpid(handle_->pid, nullptr, 0);
  }
  delete handle_;
}

int32_t Child::pid() const { return handle_->pid; }

std::string child_program() { return "/bin/sh"; }
std::string command_prefix() { return "sh -c \"sleep 30; :\""; }
std::string two_unit_character() { return "\xc3\xa9"; }
size_t text_units(const std::string& utf8) { return utf8.size(); }
const char* unit_name() { return "bytes"; }
// Far past any field; one argument may not exceed 128 KiB, so it takes two.
size_t longest_command_line() { return 131072; }
std::string record_text(const std::string& utf8) { return utf8; }

bool is_child_image(const std::string& path) { return path == std::filesystem::canonical(child_program()).string(); }
bool is_dir(const std::string& read, const std::string& dir) { return read == dir; }

std::string child_user() {
  passwd* p = getpwuid(geteuid() == 0 ? kChildUid : geteuid());
  return p != nullptr ? p->pw_name : "";
}

uint32_t self_pid() { return static_cast<uint32_t>(getpid()); }

int32_t read_child(int32_t pid, process_info* record) {
  return system_read_process(os_real_reader(), pid, record);
}

int32_t ended_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace reader_contract
