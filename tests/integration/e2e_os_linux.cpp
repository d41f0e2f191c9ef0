/*
 * Describes the children of the pipeline test for Linux: /bin/sleep as the image and /bin/sh as
 * the shell. Command lines are argv joined by single spaces, whether the test or the script starts
 * the child. Account and image checks ask the system, through the user database and /proc.
 */
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "e2e_os.h"

namespace e2e {

std::string sleeper_source(const std::string&) { return "/bin/sleep"; }
// Seconds: the child ends by itself if nobody ends it sooner.
std::vector<std::string> sleeper_args() { return {"3"}; }
std::string shell_exe() { return "/bin/sh"; }
std::vector<std::string> shell_args(const std::string& script) { return {script}; }
std::string script_ext() { return ".sh"; }

std::string script_text(const std::string& dir, const std::string& child, const std::vector<std::string>& args) {
  // The single quotes keep blanks in the paths together; the arguments go in bare. The shell
  // removes the quotes, so they do not show in script_cmdline.
  std::string text = "cd '" + dir + "'\n'" + child + "'";
  for (const auto& a : args) text += " " + a;
  // Not the last command: the shell forks the child instead of becoming it.
  return text + "\nexit 0\n";
}

std::string started_cmdline(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = exe;
  for (const auto& a : args) line += " " + a;
  return line;
}
std::string script_cmdline(const std::string& child, const std::vector<std::string>& args) {
  return started_cmdline(child, args);
}

std::string cwd_form(const std::string& dir) { return dir; }

std::string user_name() {
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

void end_pid(int pid, const std::string& image) {
  if (pid <= 0) return;
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  // The link names the resolved file, so `image` must be a full path without symbolic links. A pid
  // that is gone fails in readlink and is left alone.
  if (n <= 0 || std::string(target, static_cast<size_t>(n)) != image) return;
  kill(pid, SIGKILL);
}

std::string schema_path(const std::string& source_file) { return source_file; }

}  // namespace e2e
