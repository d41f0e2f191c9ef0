// Child processes on Linux: posix_spawn of /proc/self/exe.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"

extern char** environ;

namespace basetest {

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

intptr_t spawn_self(const std::vector<std::string>& args) {
  std::string self = self_path();
  std::vector<char*> argv;
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

int wait_child(intptr_t child) {
  int status = 0;
  if (waitpid(static_cast<pid_t>(child), &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t child_pid(intptr_t child) { return static_cast<uint32_t>(child); }

bool wait_ended(intptr_t child) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0;
}

void kill_child(intptr_t child) {
  kill(static_cast<pid_t>(child), SIGKILL);
  wait_child(child);
}

}  // namespace basetest
