#include <windows.h>

#include <stdlib.h>

#include <filesystem>

#include "runtime_test_os.h"

namespace rt {

namespace {

HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::wstring pipe_name(const char* name) {
  std::wstring out = L"\\\\.\\pipe\\";
  std::string full = name;
  const char* scope = getenv("KIV_IPC_SCOPE");
  if (scope != nullptr && *scope != '\0') full = std::string(scope) + "." + name;
  for (char ch : full) out += static_cast<wchar_t>(ch);
  return out;
}

}  // namespace

client::client(const char* name) : handle_(-1) {
  const std::wstring pn = pipe_name(name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    HANDLE h = CreateFileW(pn.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<intptr_t>(h);
      return;
    }
    if (GetLastError() != ERROR_PIPE_BUSY) return;
    if (!WaitNamedPipeW(pn.c_str(), 100)) Sleep(50);
  }
}

client::~client() { close(); }

bool client::valid() const { return handle_ != -1; }

bool client::send(const std::string& bytes) {
  if (!valid()) return false;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  BOOL ok = WriteFile(as_handle(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = TRUE;
  ok = ok && GetOverlappedResult(as_handle(handle_), &ov, &n, TRUE);
  CloseHandle(ov.hEvent);
  return ok && n == bytes.size();
}

std::string client::read_reply(uint32_t timeout_ms) {
  std::string out;
  if (!valid()) return out;
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buf[256];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = ev;
    ResetEvent(ev);
    DWORD n = 0;
    BOOL ok = ReadFile(as_handle(handle_), buf, sizeof buf, nullptr, &ov);
    if (!ok) {
      if (GetLastError() != ERROR_IO_PENDING) break;
      if (WaitForSingleObject(ev, timeout_ms) != WAIT_OBJECT_0) {
        CancelIo(as_handle(handle_));
        GetOverlappedResult(as_handle(handle_), &ov, &n, TRUE);
        break;
      }
    }
    if (!GetOverlappedResult(as_handle(handle_), &ov, &n, FALSE) || n == 0) break;
    out.append(buf, n);
    if (out.find('\n') != std::string::npos) break;
  }
  CloseHandle(ev);
  return out;
}

void client::close() {
  if (valid()) CloseHandle(as_handle(handle_));
  handle_ = -1;
}

std::string make_temp_dir() {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  for (int i = 0; i < 1000; ++i) {
    std::filesystem::path p = std::filesystem::path(base) /
                              (L"rt_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(i));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) return p.string();
  }
  return std::string();
}

void remove_tree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void set_env(const char* name, const char* value) { _putenv_s(name, value); }

std::string exe_dir() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::string(path, n)).parent_path().string();
}

std::string program_suffix() { return ".exe"; }

std::string library_suffix() { return ".dll"; }

char separator() { return '\\'; }

uint32_t process_id() { return GetCurrentProcessId(); }

int run_program(const std::string& program, const std::vector<std::string>& args, std::string* output) {
  std::string cmd = "\"" + program + "\"";
  for (const auto& a : args) cmd += " \"" + a + "\"";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr;
  HANDLE wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) {
    if (output != nullptr) *output += "run_program: CreatePipe failed, error " + std::to_string(GetLastError()) + "\n";
    return -1;
  }
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  si.hStdError = wr;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  // Under Wine on a loaded machine a start can fail for a moment: the start
  // is tried again, and a start that keeps failing says why in the output,
  // so it is not taken for the program's own silence.
  BOOL ok = FALSE;
  DWORD start_error = 0;
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    if (attempt > 0) Sleep(200);
    std::string mutable_cmd = cmd;
    ok = CreateProcessA(nullptr, mutable_cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    if (!ok) start_error = GetLastError();
  }
  CloseHandle(wr);
  if (!ok) {
    CloseHandle(rd);
    if (output != nullptr) *output += "run_program: CreateProcess failed, error " + std::to_string(start_error) + "\n";
    return -1;
  }
  char buf[512];
  DWORD n = 0;
  while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) {
    if (output != nullptr) output->append(buf, n);
  }
  CloseHandle(rd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return static_cast<int>(code);
}

int close_thread_handle(cl_thread_handle handle) { return CloseHandle(static_cast<HANDLE>(handle)) ? 0 : -1; }

bool make_special_file(const std::string&, const std::string&) { return false; }

bool release_fifo_reader(const std::string&) { return false; }

}  // namespace rt
