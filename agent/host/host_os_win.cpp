// caphost on Windows: Ctrl-C, Ctrl-Break and closing the console set the stop
// event; the IPC client opens the endpoint's named pipe. Files are opened
// with every sharing flag so the writer can still rotate them.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <stdlib.h>

#include <string>

#include "host_os.h"
#include "kivbase.h"

namespace host_os {

namespace {

HANDLE stop_event = nullptr;

BOOL WINAPI on_console_ctrl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (stop_event != nullptr) SetEvent(stop_event);
      return TRUE;
    default:
      return FALSE;
  }
}

std::string last_error_text(const char* what) { return std::string(what) + " failed, error " + std::to_string(GetLastError()); }

// A failed read ends the reply like the end of the stream does.
int64_t read_some(void* connection, char* buf, size_t size, std::string& /*error*/) {
  DWORD n = 0;
  if (!ReadFile(static_cast<HANDLE>(connection), buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return n;
}

}  // namespace

void prepare_stop() {
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_ctrl, TRUE);
}

bool wait_stop(uint32_t timeout_ms) {
  if (stop_event == nullptr) {
    Sleep(timeout_ms);
    return false;
  }
  return WaitForSingleObject(stop_event, timeout_ms) == WAIT_OBJECT_0;
}

lock_result lock_for_life(const char* path, std::string& holder, std::string& error) {
  // Every sharing flag: a second host must be able to open the file to find
  // the lock, and to read the holder's pid.
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = last_error_text("CreateFile") + " for " + path;
    return lock_result::failed;
  }
  // The locked byte lies at 4 GiB, away from the pid text, which a
  // locked range would hide from readers.
  OVERLAPPED at{};
  at.OffsetHigh = 1;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      char buf[32] = {};
      DWORD n = 0;
      if (!ReadFile(h, buf, sizeof buf - 1, &n, nullptr)) n = 0;
      holder.assign(buf, n);
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r')) holder.pop_back();
      CloseHandle(h);
      return lock_result::busy;
    }
    SetLastError(err);
    error = last_error_text("LockFileEx") + " for " + path;
    CloseHandle(h);
    return lock_result::failed;
  }
  // The handle stays open: the lock lives as long as the process.
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  LARGE_INTEGER zero{};
  if (SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(h)) {
    WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  }
  return lock_result::held;
}

void raw_stdout() {
  fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

ipc_result ipc_request(const char* name, const std::string& line, std::string& reply, std::string& error) {
  // The endpoint's name rule: \\.\pipe\[<KIV_IPC_SCOPE>.]<name>.
  std::wstring pipe_name = L"\\\\.\\pipe\\";
  std::string full = name;
  const char* scope = getenv("KIV_IPC_SCOPE");
  if (scope != nullptr && *scope != '\0') full = std::string(scope) + "." + name;
  for (char ch : full) pipe_name += static_cast<wchar_t>(static_cast<unsigned char>(ch));
  HANDLE h = INVALID_HANDLE_VALUE;
  // The endpoint serves one client at a time: wait for it while it is busy.
  for (int attempt = 0; attempt < 50; ++attempt) {
    h = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) {
      error = "no endpoint " + std::string(name);
      return ipc_result::no_endpoint;
    }
    if (err != ERROR_PIPE_BUSY) {
      error = last_error_text("opening the endpoint");
      return ipc_result::no_endpoint;
    }
    if (!WaitNamedPipeW(pipe_name.c_str(), 200)) Sleep(50);
  }
  if (h == INVALID_HANDLE_VALUE) {
    error = "endpoint busy";
    return ipc_result::io_error;
  }
  DWORD n = 0;
  if (!WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr) || n != line.size()) {
    error = last_error_text("WriteFile");
    CloseHandle(h);
    return ipc_result::io_error;
  }
  const ipc_result result = read_reply_line(read_some, h, reply, error);
  CloseHandle(h);
  return result;
}

file_state stat_file(const char* path) {
  file_state s;
  HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return s;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info)) {
    s.exists = true;
    s.id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  CloseHandle(h);
  return s;
}

int64_t read_file_from(const char* path, uint64_t offset, uint32_t max, std::string& out) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  LARGE_INTEGER pos;
  pos.QuadPart = static_cast<LONGLONG>(offset);
  std::string buf(max, '\0');
  DWORD n = 0;
  const bool ok = SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) && ReadFile(h, buf.data(), max, &n, nullptr);
  CloseHandle(h);
  if (!ok) return -1;
  out.append(buf.data(), n);
  return static_cast<int64_t>(n);
}

}  // namespace host_os
