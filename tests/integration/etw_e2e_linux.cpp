/*
 * Starts the observed process with fork and exec and records what the log should say of it. A pipe
 * holds start_observed back until the child has become the new image or has exited. stop_observed
 * then kills and reaps it.
 */
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "etw_e2e.h"

namespace itest {

std::string observed_source() { return "/bin/sleep"; }

observed_process start_observed(const std::string& image, const std::string& cwd) {
  observed_process p;
  int fds[2];
  // Close-on-exec makes a successful exec close the child's write end, which ends the read loop
  // below.
  if (pipe2(fds, O_CLOEXEC) != 0) return p;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    execl(image.c_str(), image.c_str(), "20", static_cast<char*>(nullptr));
    _exit(121);
  }
  // With this end still open in the parent, the read would never see the end of the pipe.
  close(fds[1]);
  char byte;
  while (read(fds[0], &byte, 1) > 0) {
  }
  close(fds[0]);
  p.pid = pid;
  p.handle = pid;
  p.img = std::filesystem::path(image).filename().string();
  p.cmd = image + " 20";
  // Links are resolved, as /proc/<pid>/exe shows the real file.
  p.img_path = std::filesystem::canonical(image).string();
  passwd* pw = getpwuid(geteuid());
  p.user = pw != nullptr ? pw->pw_name : "N/A";
  p.cwd = cwd;
  return p;
}

void stop_observed(observed_process& p) {
  if (p.handle == 0) return;
  ::kill(static_cast<pid_t>(p.pid), SIGKILL);
  waitpid(static_cast<pid_t>(p.pid), nullptr, 0);
  p.handle = 0;
}

bool same_path(const std::string& a, const std::string& b) { return a == b; }

}  // namespace itest
