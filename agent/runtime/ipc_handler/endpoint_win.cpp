// Named-pipe endpoint \\.\pipe\<name>, with a DACL that admits only the
// current user and SYSTEM. Each client gets an instance of its own: once a
// client is connected to the listening instance, that instance becomes its
// connection and a new one listens. The first instance flag makes a second
// server of the same name fail. All I/O is overlapped so every wait has a
// deadline; each connection has its own event for it.
//
// Pipe names are machine-wide, unlike the Linux socket, which lives in the
// program directory: KIV_IPC_SCOPE, when set to a plain name, makes the pipe
// \\.\pipe\<scope>.<name>, so several hosts (tests running side by side)
// keep apart. caphost's client forms the same name.
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "endpoint_os.h"
#include "kivbase.h"
#include "move_replacing_win.h"

namespace ipc_os {

struct listener {
  std::wstring name;
  SECURITY_DESCRIPTOR sd;
  PACL acl;        // the DACL of sd, kept for every new instance
  DWORD pipe_mode;
  HANDLE pipe;     // the listening instance, or INVALID_HANDLE_VALUE
  HANDLE event;
};

struct connection {
  HANDLE pipe;
  HANDLE event;
};

namespace {

constexpr const char* kSource = "ipc_handler";

// Waits for an overlapped operation on `h`; the bytes moved or -1. On
// timeout the operation is cancelled and waited for, so `ov` is free again.
int32_t finish(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD timeout_ms, bool eof_is_zero) {
  DWORD n = 0;
  if (!started) {
    const DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE && eof_is_zero) return 0;
    if (err != ERROR_IO_PENDING) return -1;
    if (WaitForSingleObject(ov.hEvent, timeout_ms) != WAIT_OBJECT_0) {
      CancelIo(h);
      GetOverlappedResult(h, &ov, &n, TRUE);
      return -1;
    }
  }
  if (!GetOverlappedResult(h, &ov, &n, FALSE)) {
    return (GetLastError() == ERROR_BROKEN_PIPE && eof_is_zero) ? 0 : -1;
  }
  return static_cast<int32_t>(n);
}

// A security descriptor whose DACL grants full access to the process's
// user and to SYSTEM, and nobody else. The ACL is handed back for release.
bool make_security(SECURITY_DESCRIPTOR& sd, PACL& acl) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    error_output(0, kSource, __LINE__, "OpenProcessToken failed, errno: %lu\n", GetLastError());
    return false;
  }
  DWORD need = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::string user_buf(need == 0 ? 1 : need, '\0');
  const BOOL got = GetTokenInformation(token, TokenUser, user_buf.data(), need, &need);
  CloseHandle(token);
  if (!got) {
    error_output(0, kSource, __LINE__, "GetTokenInformation failed, errno: %lu\n", GetLastError());
    return false;
  }
  PSID user_sid = reinterpret_cast<TOKEN_USER*>(user_buf.data())->User.Sid;
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof system_sid;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &sid_size)) {
    error_output(0, kSource, __LINE__, "CreateWellKnownSid failed, errno: %lu\n", GetLastError());
    return false;
  }
  EXPLICIT_ACCESS_W ea[2] = {};
  PSID sids[2] = {user_sid, system_sid};
  for (int i = 0; i < 2; ++i) {
    ea[i].grfAccessPermissions = GENERIC_ALL;
    ea[i].grfAccessMode = SET_ACCESS;
    ea[i].grfInheritance = NO_INHERITANCE;
    ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[i].Trustee.TrusteeType = TRUSTEE_IS_USER;
    ea[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  const DWORD rc = SetEntriesInAclW(2, ea, nullptr, &acl);
  if (rc != ERROR_SUCCESS) {
    error_output(0, kSource, __LINE__, "SetEntriesInAcl failed, errno: %lu\n", rc);
    return false;
  }
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE)) {
    error_output(0, kSource, __LINE__, "security descriptor failed, errno: %lu\n", GetLastError());
    LocalFree(acl);
    acl = nullptr;
    return false;
  }
  return true;
}

}  // namespace

namespace {

HANDLE new_instance(listener* l, bool first) {
  SECURITY_ATTRIBUTES sa{sizeof sa, &l->sd, FALSE};
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE pipe =
      CreateNamedPipeW(l->name.c_str(), open_mode, l->pipe_mode, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
  if (pipe == INVALID_HANDLE_VALUE && first && GetLastError() == ERROR_INVALID_PARAMETER &&
      (l->pipe_mode & PIPE_REJECT_REMOTE_CLIENTS) != 0) {
    // Older pipe implementations do not know the remote-client flag; the
    // local pipe name already keeps the endpoint off the network.
    l->pipe_mode &= ~static_cast<DWORD>(PIPE_REJECT_REMOTE_CLIENTS);
    pipe = CreateNamedPipeW(l->name.c_str(), open_mode, l->pipe_mode, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
  }
  return pipe;
}

}  // namespace

listener* listen(const char* name) {
  std::wstring pipe_name = L"\\\\.\\pipe\\";
  const char* scope = getenv("KIV_IPC_SCOPE");
  if (scope != nullptr && *scope != '\0') {
    for (const char* p = scope; *p != '\0'; ++p) {
      const char ch = *p;
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
            ch == '-' || ch == '.')) {
        error_output(0, kSource, __LINE__, "%s: KIV_IPC_SCOPE is not a plain name\n", name);
        return nullptr;
      }
      pipe_name += static_cast<wchar_t>(ch);
    }
    pipe_name += L'.';
  }
  for (const char* p = name; *p != '\0'; ++p) pipe_name += static_cast<wchar_t>(*p);  // name is ASCII

  auto* l = new (std::nothrow) listener{};
  if (l == nullptr) return nullptr;
  l->name = pipe_name;
  l->pipe = INVALID_HANDLE_VALUE;
  l->pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  if (!make_security(l->sd, l->acl)) {
    delete l;
    return nullptr;
  }
  l->pipe = new_instance(l, true);
  if (l->pipe == INVALID_HANDLE_VALUE) {
    error_output(0, kSource, __LINE__, "%s: CreateNamedPipe failed, errno: %lu\n", name, GetLastError());
    LocalFree(l->acl);
    delete l;
    return nullptr;
  }
  l->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (l->event == nullptr) {
    error_output(0, kSource, __LINE__, "%s: CreateEvent failed, errno: %lu\n", name, GetLastError());
    CloseHandle(l->pipe);
    LocalFree(l->acl);
    delete l;
    return nullptr;
  }
  return l;
}

// The pipe's DACL turns other users away before they connect: no peer is
// refused here.
connection* accept(listener* l, char* refusal, size_t size) {
  if (size > 0) refusal[0] = '\0';
  if (l->pipe == INVALID_HANDLE_VALUE) {
    l->pipe = new_instance(l, false);
    if (l->pipe == INVALID_HANDLE_VALUE) {
      error_output(1, kSource, __LINE__, "CreateNamedPipe failed, errno: %lu\n", GetLastError());
      return nullptr;
    }
  }
  OVERLAPPED ov{};
  ov.hEvent = l->event;
  ResetEvent(l->event);
  if (!ConnectNamedPipe(l->pipe, &ov)) {
    const DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
      DWORD n = 0;
      if (!GetOverlappedResult(l->pipe, &ov, &n, TRUE)) {
        DisconnectNamedPipe(l->pipe);
        return nullptr;
      }
    } else if (err != ERROR_PIPE_CONNECTED) {
      DisconnectNamedPipe(l->pipe);
      return nullptr;
    }
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto* c = event == nullptr ? nullptr : new (std::nothrow) connection{l->pipe, event};
  if (c == nullptr) {
    if (event != nullptr) CloseHandle(event);
    DisconnectNamedPipe(l->pipe);
    return nullptr;
  }
  // The connected instance is the client's now. Until a new one listens,
  // clients see the pipe busy and wait, as they do for a busy instance.
  l->pipe = new_instance(l, false);
  return c;
}

int32_t read(connection* c, char* buf, uint32_t cap, uint32_t timeout_ms) {
  OVERLAPPED ov{};
  ov.hEvent = c->event;
  ResetEvent(ov.hEvent);
  const BOOL started = ReadFile(c->pipe, buf, cap, nullptr, &ov);
  return finish(c->pipe, ov, started, timeout_ms, true);
}

int32_t write_all(connection* c, const char* data, uint32_t len) {
  while (len > 0) {
    OVERLAPPED ov{};
    ov.hEvent = c->event;
    ResetEvent(ov.hEvent);
    const BOOL started = WriteFile(c->pipe, data, len, nullptr, &ov);
    const int32_t n = finish(c->pipe, ov, started, 2000, false);
    if (n <= 0) return -1;
    data += n;
    len -= static_cast<uint32_t>(n);
  }
  return 0;
}

namespace {

void release(connection* c) {
  CloseHandle(c->pipe);
  CloseHandle(c->event);
  delete c;
}

}  // namespace

void close(connection* c) {
  // Disconnecting drops what the client has not read yet: wait (briefly)
  // for the client to close its end after reading the reply.
  char sink[64];
  const ULONGLONG deadline = GetTickCount64() + 2000;
  for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
    if (read(c, sink, sizeof sink, static_cast<uint32_t>(deadline - now)) <= 0) break;
  }
  DisconnectNamedPipe(c->pipe);
  release(c);
}

void refuse(connection* c, const char* line) {
  // The line fits the pipe's buffer, so the write completes at once; the
  // instance is closed without a disconnect, which leaves it to the client.
  (void)write_all(c, line, static_cast<uint32_t>(strlen(line)));
  release(c);
}

int32_t write_file_replacing(const char* path, const char* data, uint32_t len) {
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  // A clash with a name already there is all but impossible with 64 random
  // bits; a few tries cover it without ever reusing a file someone made.
  for (int attempt = 0; attempt < 4 && h == INVALID_HANDLE_VALUE; ++attempt) {
    unsigned long long random = 0;
    const NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof random,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) {
      error_output(1, kSource, __LINE__, "status_output: BCryptGenRandom failed, status: 0x%lx\n",
                   static_cast<unsigned long>(st));
      return -1;
    }
    char suffix[32];
    str_snprintf(suffix, sizeof suffix, ".%016llx.tmp", random);
    tmp = std::string(path) + suffix;
    // CREATE_NEW never opens what is there already, a link included.
    h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h == INVALID_HANDLE_VALUE && err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    error_output(1, kSource, __LINE__, "status_output: CreateFile %s failed, errno: %lu\n", tmp.c_str(), err);
    return -1;
  }
  const char* failed = nullptr;
  while (len > 0) {
    DWORD n = 0;
    if (!WriteFile(h, data, len, &n, nullptr) || n == 0) {
      failed = "WriteFile";
      err = GetLastError();
      break;
    }
    data += n;
    len -= n;
  }
  if (!CloseHandle(h) && failed == nullptr) {
    failed = "CloseHandle";
    err = GetLastError();
  }
  if (failed == nullptr && !kivbase_shared::move_replacing(tmp.c_str(), path)) {
    failed = "MoveFileEx";
    err = GetLastError();
  }
  if (failed != nullptr) {
    error_output(1, kSource, __LINE__, "status_output: %s of %s failed, errno: %lu\n", failed, tmp.c_str(), err);
    DeleteFileA(tmp.c_str());
    return -1;
  }
  return 0;
}

}  // namespace ipc_os
