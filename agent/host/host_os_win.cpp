// caphost on Windows: Ctrl-C, Ctrl-Break and closing the console set the stop
// event; the IPC client opens the endpoint's named pipe. Files are opened
// with every sharing flag so the writer can still rotate them.
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <stdlib.h>

#include <string>

#include "host_os.h"
#include "kivbase.h"

namespace host_os {

namespace {

// Manual-reset event shared by prepare_stop, which creates it, on_console_ctrl, which sets it, and
// wait_stop, which waits on it. It is null until prepare_stop has run, and stays null if the event
// could not be created.
HANDLE stop_event = nullptr;

// Windows calls this on a separate thread, so it just sets the event and leaves the shutdown to
// the code that calls wait_stop. Returning TRUE keeps the default handler, which would end the
// process on Ctrl-C, from running; types not listed, such as logoff, pass to the next handler.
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

// Reads the calling thread's last error, so it must run before another API call can replace that
// code.
std::string last_error_text(const char* what) { return std::string(what) + " failed, error " + std::to_string(GetLastError()); }

// A failed read ends the reply like the end of the stream does.
int64_t read_some(void* connection, char* buf, size_t size, std::string& /*error*/) {
  DWORD n = 0;
  if (!ReadFile(static_cast<HANDLE>(connection), buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return n;
}

// The pid text the holder wrote at the start of the lock file (the locked
// byte lies far beyond it), without its line end.
std::string holder_pid(HANDLE h) {
  char buf[32] = {};
  DWORD n = 0;
  // Both callers pass a freshly opened handle, which stands at offset 0, so no seek is needed. A
  // failed read gives an empty pid; "4312\r\n" comes back as "4312".
  if (!ReadFile(h, buf, sizeof buf - 1, &n, nullptr)) n = 0;
  std::string pid(buf, n);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
  return pid;
}

}  // namespace

void prepare_stop() {
  // Manual reset, initially unset: once a console event sets it, later calls of wait_stop return
  // true at once too. It exists before the handler is registered, so the first Ctrl-C already
  // finds it.
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_ctrl, TRUE);
}

bool wait_stop(uint32_t timeout_ms) {
  // Without an event the call still takes its full timeout, so a loop around it keeps its pace
  // instead of spinning.
  if (stop_event == nullptr) {
    Sleep(timeout_ms);
    return false;
  }
  return WaitForSingleObject(stop_event, timeout_ms) == WAIT_OBJECT_0;
}

// The exclusive byte lock, not the file's existence, decides who is the host, so a file left by an
// ended process does no harm. On busy the holder's pid text is filled in, on failed the error.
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
  // The high half of the offset: 1 * 2^32 = 4294967296. Windows allows locking a range past the
  // end of the file, and doing so does not make the file grow. lock_is_held must probe the same
  // byte.
  at.OffsetHigh = 1;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      // The pid is read through this handle, so it has to happen before the close.
      holder = holder_pid(h);
      CloseHandle(h);
      return lock_result::busy;
    }
    // last_error_text takes its code from the thread, so the saved one is put back first.
    SetLastError(err);
    error = last_error_text("LockFileEx") + " for " + path;
    CloseHandle(h);
    return lock_result::failed;
  }
  // The handle stays open: the lock lives as long as the process.
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  LARGE_INTEGER zero{};
  // Emptied only after the lock is won, so a losing host never wipes the holder's pid. Without the
  // cut, "678\n" written over "12345\n" would leave "678\n5\n".
  if (SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(h)) {
    WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  }
  return lock_result::held;
}

// Probes the lock without keeping it. A file that cannot be opened counts as not held, and
// OPEN_EXISTING keeps the probe from creating one. The holder is filled in only when the result is
// true.
bool lock_is_held(const char* path, std::string& holder) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at{};
  at.OffsetHigh = 1;
  bool held = false;
  // No exclusive flag: a shared lock is refused while a host holds its exclusive one, yet two
  // probes at the same moment do not take each other for a host.
  if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    UnlockFileEx(h, 0, 1, 0, &at);
  } else {
    held = true;
    holder = holder_pid(h);
  }
  CloseHandle(h);
  return held;
}

void raw_stdout() {
  // Text already buffered goes out under the old mode; after the switch "\n" is no longer turned
  // into "\r\n".
  fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

// Sends one line and reads one reply line over a connection opened for this call and closed on
// each path after it opens. no_endpoint means the pipe could not be opened for a reason other than
// being busy; io_error covers a pipe that stayed busy and a failed write.
ipc_result ipc_request(const char* name, const std::string& line, std::string& reply, std::string& error) {
  // The endpoint's name rule: \\.\pipe\[<KIV_IPC_SCOPE>.]<name>.
  std::wstring pipe_name = L"\\\\.\\pipe\\";
  std::string full = name;
  const char* scope = getenv("KIV_IPC_SCOPE");
  // An empty scope counts as unset. Scope "t1" and name "ctl" give \\.\pipe\t1.ctl.
  if (scope != nullptr && *scope != '\0') full = std::string(scope) + "." + name;
  // Each byte becomes the code unit of the same value. Without the unsigned step a signed char
  // 0xE9 would widen to 0xFFE9 instead of 0x00E9.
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
    // A successful wait reserves nothing: another client may take the pipe first, hence the loop.
    // When each wait times out, a round takes about 200 + 50 ms, so 50 rounds give up after some
    // 12.5 s. The sleep also slows the loop when the wait fails at once.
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
  // Asking for attributes alone is enough for the size and index, and needs no right to read the
  // contents.
  HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return s;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info)) {
    s.exists = true;
    // The file index stays with the file when it is renamed, so a new file under the same path can
    // be told from the old one. High 1 and low 5 give 0x100000005.
    s.id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  CloseHandle(h);
  return s;
}

// Appends up to max bytes to out and returns their number: 0 at or past the end of the file, -1 on
// failure, with out then untouched.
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

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  // The first call only measures, the second converts. With an explicit length no terminator is
  // counted or written, so the result has exactly n units; a failed measurement gives an empty
  // string.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text, UINT code_page) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

// An empty part needs quotes too, or it would vanish from the command line and shift the arguments
// after it.
std::string quoted(const std::string& part) {
  return part.empty() || part.find_first_of(" \t") != std::string::npos ? "\"" + part + "\"" : part;
}

std::string file_name(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string self_image() {
  wchar_t path[32768];
  // In: the buffer size in characters; out: the length without the terminator, which is why the
  // string is built from it.
  DWORD size = 32768;
  if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, path, &size)) return std::string();
  return narrow(std::wstring(path, size), CP_UTF8);
}

std::string self_command_line() { return narrow(GetCommandLineW(), CP_UTF8); }

std::string user_name() {
  wchar_t name[257] = {};
  DWORD size = 257;
  return GetUserNameW(name, &size) ? narrow(name, CP_UTF8) : std::string();
}

int self_pid() { return static_cast<int>(GetCurrentProcessId()); }

// The line spawn hands to CreateProcess, which the reader finds as it is.
std::string command_line(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = quoted(file_name(exe));
  for (const std::string& a : args) line += " " + quoted(a);
  return line;
}

// Adds the closing backslash: "C:\tmp" becomes "C:\tmp\", while "C:\" and an empty string stay as
// they are.
std::string cwd_form(const std::string& dir) { return dir.empty() || dir.back() == '\\' ? dir : dir + "\\"; }

// Accepted spellings of one text: in the ANSI code page and, where that differs, in UTF-8. Under
// code page 1252 "é" gives E9 and C3 A9; plain ASCII gives a single form.
std::vector<std::string> reported_forms(const std::string& text) {
  std::vector<std::string> forms = {narrow(wide(text), CP_ACP)};
  if (forms[0] != text) forms.push_back(text);
  return forms;
}

// The longest prefix of whole characters within kept bytes, for each code page. With kept 4,
// "abcé" fits whole in code page 1252 (4 bytes), but is cut to "abc" in UTF-8, where it would take
// 5.
std::vector<std::string> reported_forms(const std::string& text, size_t kept) {
  // Character by character (a surrogate pair is one), in each code page.
  const std::wstring units = wide(text);
  std::vector<std::string> forms;
  for (const UINT code_page : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_UTF8)}) {
    std::string form;
    for (size_t i = 0; i < units.size();) {
      // The halves of a surrogate pair must be converted together; alone, neither is a valid
      // character.
      const size_t n = units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < units.size() ? 2 : 1;
      const std::string character = narrow(units.substr(i, n), code_page);
      // Stops at the first character that does not fit; skipping it for a shorter one later would
      // no longer give a prefix.
      if (form.size() + character.size() > kept) break;
      form += character;
      i += n;
    }
    if (forms.empty() || forms[0] != form) forms.push_back(form);
  }
  return forms;
}

std::string temp_dir() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, path);
  // On a buffer that is too small the call returns the size it needs, so n above MAX_PATH is no
  // length. The loop below stops at three characters to keep the backslash of "C:\".
  std::string dir = n > 0 && n <= MAX_PATH ? narrow(std::wstring(path, n), CP_UTF8) : std::string("C:\\");
  while (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
  return dir;
}

namespace {

// The DACL of a directory that this user alone may use, inherited by what
// is made in it; the ACL is handed back for release.
bool owner_only(SECURITY_DESCRIPTOR& sd, PACL& acl, std::string& error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    error = last_error_text("OpenProcessToken");
    return false;
  }
  DWORD need = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::string user(need == 0 ? 1 : need, '\0');
  const BOOL got = GetTokenInformation(token, TokenUser, user.data(), need, &need);
  CloseHandle(token);
  if (!got) {
    error = last_error_text("GetTokenInformation");
    return false;
  }
  EXPLICIT_ACCESS_W ea = {};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  const DWORD rc = SetEntriesInAclW(1, &ea, nullptr, &acl);
  if (rc != ERROR_SUCCESS) {
    error = "SetEntriesInAcl failed, error " + std::to_string(rc);
    return false;
  }
  // Protected: nothing is inherited from the temporary directory above.
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    error = last_error_text("the security descriptor");
    LocalFree(acl);
    acl = nullptr;
    return false;
  }
  return true;
}

}  // namespace

bool make_private_temp_dir(const std::string& prefix, std::string& path, std::string& error) {
  SECURITY_DESCRIPTOR sd;
  PACL acl = nullptr;
  if (!owner_only(sd, acl, error)) return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  bool made = false;
  // CreateDirectory fails on any name that exists; 64 random bits make a
  // clash all but impossible, a few tries cover it.
  for (int attempt = 0; attempt < 8 && !made; ++attempt) {
    uint64_t random = 0;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof random,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      error = "BCryptGenRandom failed";
      break;
    }
    char suffix[17];
    snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
    const std::string name = temp_dir() + "\\" + prefix + suffix;
    if (CreateDirectoryW(wide(name).c_str(), &sa)) {
      path = name;
      made = true;
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
      error = last_error_text("CreateDirectory") + " for " + name;
      break;
    } else {
      error = "every name tried exists, the last " + name;
    }
  }
  LocalFree(acl);
  return made;
}

bool file_md5(const std::string& path, std::string& hex, std::string& error) {
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = last_error_text("CreateFile") + " for " + path;
    return false;
  }
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0)) &&
            BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  // Hashed in 64 KiB pieces, so memory use does not grow with the file. A successful read of 0
  // bytes is the end; an empty file thus still gets its proper MD5.
  std::string buf(1 << 16, '\0');
  DWORD n = 0;
  while (ok) {
    if (!ReadFile(file, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      error = last_error_text("ReadFile") + " for " + path;
      ok = false;
      break;
    }
    if (n == 0) break;
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(buf.data()), n, 0));
  }
  unsigned char digest[16] = {};
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
  // The hash goes before the provider it was created from; both may be null when setup failed part
  // way.
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  CloseHandle(file);
  if (!ok) {
    if (error.empty()) error = "MD5 of " + path + " failed";
    return false;
  }
  hex = md5_hex(digest);
  return true;
}

bool spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd, child& out,
           std::string& error) {
  // Not const: CreateProcessW may write into the command-line buffer. The full path goes in
  // separately as the application name, so the line can start with the bare file name.
  std::wstring line = wide(command_line(exe, args));
  const std::wstring dir = wide(cwd);
  // The child's standard handles are the null device, as on Linux.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    error = last_error_text("CreateFile NUL");
    return false;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = nul;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(wide(exe).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  // The error text is taken before CloseHandle, which could replace the last error.
  if (!started) error = last_error_text("CreateProcess") + " for " + exe;
  CloseHandle(nul);
  if (!started) return false;
  CloseHandle(pi.hThread);
  // The process handle now belongs to out, and wait_child closes it once the child has ended.
  out.handle = reinterpret_cast<intptr_t>(pi.hProcess);
  out.pid = static_cast<int>(pi.dwProcessId);
  return true;
}

// Returns -1 while the child still runs and keeps the handle, so the call can be repeated; a
// timeout of 0 just polls. After the child ends the handle becomes 0, which the selftest's
// running() relies on to count live canaries.
int wait_child(child& c, uint32_t timeout_ms) {
  if (c.handle == 0) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(c.handle);
  if (WaitForSingleObject(h, timeout_ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  c.handle = 0;
  return static_cast<int>(code);
}

}  // namespace host_os
