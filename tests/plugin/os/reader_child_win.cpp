// Children for the reader contract on Windows: the helper program
// os_helper.exe beside the test, started with a command line the test
// writes, in the directory it names.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "os/os.h"
#include "process/system_read.h"
#include "reader_child.h"

namespace reader_contract {

namespace {

std::string program_dir() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/"));
}

std::wstring wide(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string trim_slash(std::string s) {
  while (s.size() > 3 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

}  // namespace

TempDir::TempDir() {
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  // One name each, so that a directory made inside another's life (as
  // ended_pid does) never removes the other.
  static std::atomic<unsigned> count{0};
  path_ = trim_slash(base) + "\\reader_test_" + std::to_string(GetCurrentProcessId()) + "_" +
          std::to_string(count.fetch_add(1));
  CreateDirectoryA(path_.c_str(), nullptr);
}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

struct Child::Handle {
  PROCESS_INFORMATION pi{};
  bool started = false;
};

Child::Child(const std::string& dir, const std::vector<std::string>&, const std::string& quoted)
    : handle_(new Handle) {
  std::wstring cmd = wide(command_prefix() + " " + quoted);
  // The helper says when it runs (os_helper_win.cpp): its standard output
  // is the write end of a pipe, and a byte or the end of the pipe (it ended)
  // comes back on the read end.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE ready_read = nullptr;
  HANDLE ready_write = nullptr;
  if (!CreatePipe(&ready_read, &ready_write, &inherit, 0)) return;
  SetHandleInformation(ready_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = ready_write;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring app = wide(child_program());
  std::wstring cwd = wide(dir);
  SetEnvironmentVariableA("OS_HELPER_SIGNAL", "1");
  if (CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &si, &handle_->pi)) {
    CloseHandle(handle_->pi.hThread);
    handle_->started = true;
  }
  SetEnvironmentVariableA("OS_HELPER_SIGNAL", nullptr);
  CloseHandle(ready_write);
  if (handle_->started) {
    char byte = 0;
    DWORD got = 0;
    ReadFile(ready_read, &byte, 1, &got, nullptr);
  }
  CloseHandle(ready_read);
}

Child::~Child() {
  if (handle_->started) {
    TerminateProcess(handle_->pi.hProcess, 0);
    WaitForSingleObject(handle_->pi.hProcess, 5000);
    CloseHandle(handle_->pi.hProcess);
  }
  delete handle_;
}

int32_t Child::pid() const { return handle_->started ? static_cast<int32_t>(handle_->pi.dwProcessId) : -1; }

std::string child_program() { return program_dir() + "\\os_helper.exe"; }
std::string command_prefix() { return "\"" + child_program() + "\""; }
std::string two_unit_character() { return "\xf0\x9f\x98\x80"; }  // U+1F600
size_t text_units(const std::string& utf8) { return wide(utf8).size(); }
const char* unit_name() { return "UTF-16 units"; }
// The longest command line a process can be started with.
size_t longest_command_line() { return 32766; }

std::string record_text(const std::string& utf8) {
  std::wstring text = wide(utf8);
  int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool is_child_image(const std::string& path) { return _stricmp(path.c_str(), child_program().c_str()) == 0; }
bool is_dir(const std::string& read, const std::string& dir) {
  return _stricmp(trim_slash(read).c_str(), dir.c_str()) == 0;
}

std::string child_user() {
  char me[64];
  DWORD n = sizeof(me);
  return GetUserNameA(me, &n) ? std::string(me) : std::string();
}

uint32_t self_pid() { return GetCurrentProcessId(); }

int32_t read_child(int32_t pid, process_info* record) {
  int32_t rc = -1;
  for (int i = 0; i < 50; ++i) {
    std::memset(record, 0, sizeof(*record));
    rc = system_read_process(os_real_reader(), pid, record);
    if (rc == 0 && record->cur_path[0] != 0) break;
    Sleep(100);
  }
  return rc;
}

int32_t ended_pid() {
  TempDir dir;
  int32_t pid = -1;
  {
    Child child(dir.path(), {}, "");
    pid = child.pid();
  }
  // The system may take a moment to let go of an ended process.
  for (int i = 0; i < 100; ++i) {
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) break;
    CloseHandle(h);
    Sleep(20);
  }
  return pid;
}

}  // namespace reader_contract
