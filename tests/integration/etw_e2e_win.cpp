/*
 * Starts a copy of os_helper with the wide CreateProcessW and records the expected log values in
 * the ANSI code page. widen and ansi convert between the two. The process handle stays in the
 * observed_process until stop_observed ends the process and closes it.
 */
#include <windows.h>

#include <cctype>
#include <string>

#include "child_process.h"
#include "etw_e2e.h"

namespace itest {

namespace {
std::string ansi(const std::wstring& text) {
  char buffer[2048];
  // Length -1 includes the terminator in the conversion, so the buffer is a complete string. Text
  // that does not fit gives 0 and thus an empty result.
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buffer, sizeof(buffer), nullptr, nullptr);
  return n > 0 ? std::string(buffer) : std::string();
}
std::wstring widen(const std::string& s) {
  wchar_t buffer[2048];
  int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, buffer, 2048);
  return n > 0 ? std::wstring(buffer) : std::wstring();
}
}  // namespace

std::string observed_source() { return self_dir() + "\\os_helper.exe"; }

observed_process start_observed(const std::string& image, const std::string& cwd) {
  observed_process p;
  std::wstring app = widen(image);
  // Not const: CreateProcessW may write into the command line buffer.
  std::wstring cmd = L"\"" + app + L"\" watched";
  std::wstring dir = widen(cwd);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // On failure the handle is still 0, which makes stop_observed do nothing.
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi)) return p;
  CloseHandle(pi.hThread);
  p.pid = static_cast<int>(pi.dwProcessId);
  p.handle = reinterpret_cast<intptr_t>(pi.hProcess);
  const size_t slash = image.find_last_of("\\/");
  p.img = slash == std::string::npos ? image : image.substr(slash + 1);
  p.cmd = ansi(cmd);
  p.img_path = ansi(app);
  char user[256];
  DWORD n = sizeof(user);
  p.user = GetUserNameA(user, &n) ? user : "N/A";
  p.cwd = cwd;
  return p;
}

void stop_observed(observed_process& p) {
  if (p.handle == 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(p.handle);
  TerminateProcess(h, 0);
  // TerminateProcess returns before the process is gone; the wait gives it up to 5 s.
  WaitForSingleObject(h, 5000);
  CloseHandle(h);
  p.handle = 0;
}

bool same_path(const std::string& a, const std::string& b) {
  // "C:/Tmp/" and "c:\tmp" both become "c:\tmp". The length check keeps the separator of a drive
  // root such as "c:\".
  auto norm = [](std::string s) {
    for (char& c : s) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (s.size() > 3 && s.back() == '\\') s.pop_back();
    return s;
  };
  return norm(a) == norm(b);
}

}  // namespace itest
