/*
 * Starts children with CreateProcessA and keeps the process handle in the child. While that handle
 * is open the exit code stays readable and the pid is not reused. wait_exit (once the child has
 * ended) and kill close it and set it to 0, which makes later calls on the child do nothing.
 * command_line builds the very line that start passes on, so tests can compare it with what was
 * read of the process.
 */
#include <windows.h>

#include <filesystem>

#include "child_process.h"

namespace itest {

std::string self_dir() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path that does not fit is cut and reported with the buffer's size, so n >= MAX_PATH means
  // failure.
  if (n == 0 || n >= MAX_PATH) return std::string();
  return std::filesystem::path(std::string(path, n)).parent_path().string();
}

std::string exe_name(const std::string& base) { return base + ".exe"; }

bool is_product_file(const std::string& file) {
  return file == "caphost.exe" || (file.size() > 4 && file.compare(file.size() - 4, 4, ".dll") == 0);
}

bool place_file(const std::string& from, const std::string& to) {
  // TRUE makes the copy fail when `to` exists, as symlink does on Linux.
  return CopyFileA(from.c_str(), to.c_str(), TRUE) != 0;
}

namespace {
// Wraps in quotes and escapes inner ones: a"b becomes "a\"b".
std::string quote(const std::string& arg) {
  std::string out = "\"";
  for (char ch : arg) {
    if (ch == '"') out += '\\';
    out += ch;
  }
  return out + "\"";
}
}  // namespace

std::string command_line(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = quote(exe);
  for (const std::string& a : args) line += " " + quote(a);
  return line;
}

child start(const std::string& exe, const std::vector<std::string>& args, const std::string& output_file) {
  child c;
  // TRUE makes the file handle inheritable; without it the child could not write to it.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE out = CreateFileA(output_file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return c;
  std::string line = command_line(exe, args);
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // The child leads a new process group whose id is its pid. request_stop relies on this to send
  // Ctrl-Break to that group and not to the test itself.
  if (CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                     &si, &pi)) {
    CloseHandle(pi.hThread);
    c.handle = reinterpret_cast<intptr_t>(pi.hProcess);
    c.pid = static_cast<int>(pi.dwProcessId);
  }
  // The child has its own inherited handle, so this one is closed whether or not the start worked.
  CloseHandle(out);
  return c;
}

int wait_exit(child& c, int timeout_ms) {
  if (c.handle == 0) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(c.handle);
  // On a timeout the handle stays open, so the caller can wait again or call kill.
  if (WaitForSingleObject(h, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  c.handle = 0;
  return static_cast<int>(code);
}

bool request_stop(child& c) {
  return c.handle != 0 && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(c.pid)) != 0;
}

void kill(child& c) {
  if (c.handle == 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(c.handle);
  TerminateProcess(h, 1);
  // TerminateProcess only begins the end; the wait, up to 10 s, lets it finish.
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
  c.handle = 0;
}

// Under Wine the test runs without a console, so a Ctrl-Break may not reach
// caphost; it is then ended with TerminateProcess.
bool graceful_stop_required() { return false; }

// -1 lets main go on to the tests.
int child_main(int, char**) { return -1; }

}  // namespace itest
