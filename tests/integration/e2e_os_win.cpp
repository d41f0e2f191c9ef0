/*
 * Describes the children of the pipeline test for Windows: os_helper as the image and cmd.exe
 * running a batch file as the shell. The form of a command line depends on who starts the process,
 * since Windows keeps it as one text: quoted parts from the test's starter, bare parts from the
 * script. The expected values must repeat those forms exactly.
 */
#include <windows.h>

#include "e2e_os.h"

namespace e2e {

std::string sleeper_source(const std::string& program_dir) { return program_dir + "\\os_helper.exe"; }
std::vector<std::string> sleeper_args() { return {"e2e_arg"}; }

std::string shell_exe() {
  char dir[MAX_PATH] = {};
  GetSystemDirectoryA(dir, MAX_PATH);
  return std::string(dir) + "\\cmd.exe";
}
std::vector<std::string> shell_args(const std::string& script) { return {"/c", script}; }
std::string script_ext() { return ".bat"; }

std::string script_text(const std::string& dir, const std::string& child, const std::vector<std::string>& args) {
  // /d makes cd change the drive too, which plain cd does not. Paths go in without quotes, as
  // script_cmdline expects.
  std::string text = "@echo off\r\ncd /d " + dir + "\r\n" + child;
  for (const auto& a : args) text += " " + a;
  return text + "\r\n";
}

std::string started_cmdline(const std::string& exe, const std::vector<std::string>& args) {
  // As the test's starter builds it: every part quoted.
  std::string line = "\"" + exe + "\"";
  // Must stay in step with command_line in child_process_win.cpp, which start uses.
  for (const auto& a : args) line += " \"" + a + "\"";
  return line;
}
std::string script_cmdline(const std::string& child, const std::vector<std::string>& args) {
  std::string line = child;
  for (const auto& a : args) line += " " + a;
  return line;
}

// "C:\t" becomes "C:\t\", while "C:\" and an empty text stay as they are.
std::string cwd_form(const std::string& dir) { return dir.empty() || dir.back() == '\\' ? dir : dir + "\\"; }

std::string user_name() {
  char name[256] = {};
  DWORD size = sizeof(name);
  return GetUserNameA(name, &size) ? name : "";
}

void end_pid(int pid, const std::string& image) {
  if (pid <= 0) return;
  // The open handle keeps the pid from passing to another process between the image check and the
  // end.
  HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  char path[MAX_PATH * 2] = {};
  DWORD size = sizeof(path);
  // Case is ignored, as Windows does in file names.
  if (QueryFullProcessImageNameA(h, 0, path, &size) && lstrcmpiA(path, image.c_str()) == 0) TerminateProcess(h, 0);
  CloseHandle(h);
}

// The source tree is a Unix path: under Wine it is reached through Z:.
std::string schema_path(const std::string& source_file) { return "Z:" + source_file; }

}  // namespace e2e
