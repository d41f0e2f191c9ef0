// Child processes on Windows: CreateProcessA of this executable.
#include <windows.h>

#include "child.h"

namespace basetest {

std::string self_path() {
  char buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  return (n > 0 && n < sizeof buf) ? std::string(buf, n) : std::string();
}

intptr_t spawn_self(const std::vector<std::string>& args) {
  std::string self = self_path();
  std::string cmd = "\"" + self + "\"";
  for (const std::string& a : args) cmd += " \"" + a + "\"";  // the tests' arguments hold no quotes
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  return reinterpret_cast<intptr_t>(pi.hProcess);
}

int wait_child(intptr_t child) {
  HANDLE h = reinterpret_cast<HANDLE>(child);
  DWORD code = 0;
  bool ok = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return ok ? static_cast<int>(code) : -1;
}

uint32_t child_pid(intptr_t child) { return static_cast<uint32_t>(GetProcessId(reinterpret_cast<HANDLE>(child))); }

bool wait_ended(intptr_t child) { return WaitForSingleObject(reinterpret_cast<HANDLE>(child), INFINITE) == WAIT_OBJECT_0; }

void kill_child(intptr_t child) {
  TerminateProcess(reinterpret_cast<HANDLE>(child), 1);
  wait_child(child);
}

}  // namespace basetest
