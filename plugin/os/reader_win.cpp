// The process primitives on Windows: process handles, the target's PEB read
// out of its memory, its token and the LSA logon sessions. Every primitive
// closes each handle it opened, or was given, before returning. The only
// shared state is the lazily resolved ntdll module and its two functions,
// and the LSA table a test may install. A failed system call is logged with
// its name, the pid and its error code.
//
// Texts are converted from UTF-16 in the encoding setting (the ANSI code page
// or UTF-8). Of a command line or current directory longer than the reader's
// buffer, the first 1023 UTF-16 units are read (without splitting a
// surrogate pair), and a converted text too long for its field keeps its
// longest prefix of whole characters: both logged at level 3 with the pid
// and the full length. An image path that does not fit fails its read, since
// a cut path would name another file.
#include "os/reader_win.h"

#include <winternl.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "core/log.h"
#include "os/os.h"

namespace {

constexpr DWORD kQuery = 0x0400;          // PROCESS_QUERY_INFORMATION
constexpr DWORD kQueryRead = 0x0410;     // PROCESS_QUERY_INFORMATION | PROCESS_VM_READ
constexpr size_t kPebCopy = 616;
constexpr size_t kPebParameters = 0x20;
constexpr size_t kParamCurrentDir = 0x38;
constexpr size_t kParamCommandLine = 0x70;
constexpr uint32_t kField = 1025;
// UTF-16 units of the readers' parameter buffers, with the terminator.
constexpr size_t kWideUnits = 1024;

// The system's own definitions of the two records copied out of the
// target; the reads below rely on these x64 offsets.
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48, "PROCESS_BASIC_INFORMATION size");
static_assert(offsetof(PROCESS_BASIC_INFORMATION, PebBaseAddress) == 0x08, "PebBaseAddress offset");
static_assert(offsetof(PROCESS_BASIC_INFORMATION, InheritedFromUniqueProcessId) == 0x28, "parent offset");
static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 0x08, "UNICODE_STRING layout");

using query_fn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using status_fn = ULONG(NTAPI*)(LONG);

// Resolved on first need by whichever thread gets there; two threads
// resolving at once store the same values, and a failed resolution is tried
// again on the next call. Never released.
std::atomic<HMODULE> g_ntdll{nullptr};
std::atomic<query_fn> g_query{nullptr};
std::atomic<status_fn> g_status{nullptr};

HMODULE ntdll() {
  HMODULE module = g_ntdll.load(std::memory_order_acquire);
  if (module == nullptr) {
    module = LoadLibraryA("ntdll.dll");
    if (module != nullptr) g_ntdll.store(module, std::memory_order_release);
  }
  return module;
}

template <typename Fn>
Fn resolve(std::atomic<Fn>* slot, const char* name) {
  Fn fn = slot->load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  HMODULE module = ntdll();
  if (module == nullptr) return nullptr;
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (fn != nullptr) slot->store(fn, std::memory_order_release);
  return fn;
}

const os_lsa_api kSystemLsa = {LsaEnumerateLogonSessions, LsaGetLogonSessionData, LsaFreeReturnBuffer};
std::atomic<const os_lsa_api*> g_lsa{&kSystemLsa};

// The line of a failed system call: its name, the pid and the call's code,
// together, so the log says which step failed and why.
void log_failed_call(const char* call, uint32_t pid, unsigned long error) {
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "%s fail, pid %d, error %lu", call, static_cast<int32_t>(pid), error);
}

// The process handle, or null after the failure's line.
HANDLE open_pid(uint32_t pid, DWORD access) {
  HANDLE process = OpenProcess(access, FALSE, pid);
  if (process == nullptr) log_failed_call("OpenProcess", pid, GetLastError());
  return process;
}

// 0, or a non-zero Win32 error code. Does not close the handle.
uint32_t NtQueryInformationProcess_(HANDLE process, PROCESS_BASIC_INFORMATION* info) {
  query_fn query = resolve(&g_query, "NtQueryInformationProcess");
  if (query == nullptr) return GetLastError() != 0 ? GetLastError() : ERROR_PROC_NOT_FOUND;
  LONG status = query(process, 0, info, sizeof(*info), nullptr);
  if (status >= 0) return 0;
  status_fn to_dos = resolve(&g_status, "RtlNtStatusToDosError");
  if (to_dos == nullptr) return GetLastError() != 0 ? GetLastError() : ERROR_PROC_NOT_FOUND;
  ULONG code = to_dos(status);
  return code != 0 ? code : ERROR_GEN_FAILURE;
}

// Addresses in the target are numbers here: they point into another process.
// A short read counts as failed (ERROR_PARTIAL_COPY).
bool read_exact(HANDLE process, uint32_t pid, ULONG_PTR address, void* out, size_t size) {
  SIZE_T done = 0;
  if (ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), out, size, &done) != 0 && done == size) {
    return true;
  }
  const DWORD error = GetLastError();
  log_failed_call("ReadProcessMemory", pid, error != 0 ? error : ERROR_PARTIAL_COPY);
  return false;
}

// What was read of one process parameter: the units in the buffer and the
// units the process holds.
struct parameter_text {
  size_t units = 0;
  size_t full_units = 0;
};

// The UTF-16 text of one process parameter into `buffer` of `limit` bytes,
// terminated: all of it, or of a longer one the first units that fit (a
// surrogate pair whole or not at all). An empty text fails. Closes the
// handle.
int32_t read_parameter(HANDLE process, uint32_t pid, size_t offset, int32_t limit, uint16_t* buffer,
                       parameter_text* out) {
  int32_t result = -1;
  PROCESS_BASIC_INFORMATION info{};
  unsigned char peb[kPebCopy];
  UNICODE_STRING text{};
  size_t room = limit >= 4 ? static_cast<size_t>(limit) / 2 - 1 : 0;  // units besides the terminator
  uint32_t error = room > 0 ? NtQueryInformationProcess_(process, &info) : 0;
  if (error != 0) log_failed_call("NtQueryInformationProcess_", pid, error);
  if (room > 0 && error == 0 &&
      read_exact(process, pid, reinterpret_cast<ULONG_PTR>(info.PebBaseAddress), peb, sizeof(peb))) {
    ULONG_PTR parameters = 0;
    std::memcpy(&parameters, peb + kPebParameters, sizeof(parameters));
    if (read_exact(process, pid, parameters + offset, &text, sizeof(text)) && text.Length / 2 != 0) {
      size_t full = text.Length / 2;
      size_t units = full < room ? full : room;
      if (read_exact(process, pid, reinterpret_cast<ULONG_PTR>(text.Buffer), buffer, units * 2)) {
        if (units < full && buffer[units - 1] >= 0xD800 && buffer[units - 1] <= 0xDBFF) --units;
        buffer[units] = 0;
        out->units = units;
        out->full_units = full;
        result = 0;
      }
    }
  }
  CloseHandle(process);
  return result;
}

// A parameter text into `field` of `size` bytes, cut when too long; when it
// cannot be converted the field is empty and the result carries the
// conversion's error code.
os_text_read convert_parameter(const uint16_t* text, const parameter_text& read, char* field, size_t size,
                               const char* what, uint32_t pid) {
  text_fit fit = wide_to_field(text, read.units, field, size);
  if (fit == text_fit::failed) {
    DWORD error = GetLastError();
    field[0] = 0;
    return {os_text_status::unconverted, static_cast<uint32_t>(error)};
  }
  if (fit == text_fit::cut || read.units < read.full_units) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "%s of pid %d cut to %u bytes (full length %u UTF-16 units)", what,
           static_cast<int32_t>(pid), static_cast<uint32_t>(std::strlen(field)),
           static_cast<uint32_t>(read.full_units));
  }
  return {os_text_status::read, 0};
}

int32_t GetProcessImageFileNameByPid(uint32_t pid, char* buffer, uint32_t size) {
  HANDLE process = open_pid(pid, kQuery);
  if (process == nullptr) return -1;
  BOOL ok = FALSE;
  if (os_text_encoding() == text_encoding::utf8) {
    wchar_t wide[kField];
    DWORD length = size < kField ? size : kField;
    ok = QueryFullProcessImageNameW(process, 0, wide, &length);
    if (!ok) log_failed_call("QueryFullProcessImageNameW", pid, GetLastError());
    // A path that does not fit its field whole is refused, not cut.
    ok = ok && wide_to_field(reinterpret_cast<const uint16_t*>(wide), length, buffer, size) == text_fit::whole;
  } else {
    DWORD length = size;
    ok = QueryFullProcessImageNameA(process, 0, buffer, &length);
    if (!ok) log_failed_call("QueryFullProcessImageNameA", pid, GetLastError());
  }
  CloseHandle(process);
  if (!ok) buffer[0] = 0;
  return ok ? 0 : -1;
}

// Closes the process handle, and the token once opened.
int32_t GetProcessUserName(char* buffer, uint32_t size, HANDLE process, uint32_t pid) {
  int32_t result = -1;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    log_failed_call("OpenProcessToken", pid, GetLastError());
  } else {
    alignas(8) unsigned char info[512];
    DWORD needed = 0;
    if (!GetTokenInformation(token, TokenUser, info, sizeof(info), &needed)) {
      log_failed_call("GetTokenInformation", pid, GetLastError());
    } else {
      TOKEN_USER user{};
      std::memcpy(&user, info, sizeof(user));
      SID_NAME_USE use{};
      if (os_text_encoding() == text_encoding::utf8) {
        // The same limit in characters as below; the name is then cut to
        // the field's bytes at a whole character.
        wchar_t name[kField];
        wchar_t domain[64];
        DWORD name_count = size < kField ? size : kField;
        DWORD domain_count = 64;
        if (!LookupAccountSidW(nullptr, user.User.Sid, name, &name_count, domain, &domain_count, &use)) {
          log_failed_call("LookupAccountSidW", pid, GetLastError());
        } else if (wide_to_field(reinterpret_cast<const uint16_t*>(name), name_count, buffer, size) !=
                   text_fit::failed) {
          result = 0;
        }
      } else {
        char domain[64];
        DWORD name_count = size;
        DWORD domain_count = sizeof(domain);
        if (LookupAccountSidA(nullptr, user.User.Sid, buffer, &name_count, domain, &domain_count, &use)) {
          result = 0;
        } else {
          log_failed_call("LookupAccountSidA", pid, GetLastError());
        }
      }
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return result;
}

int32_t get_logon_session_info(uint32_t session_id, uint32_t* login_id, uint32_t* login_type) {
  if (session_id == 0 || login_id == nullptr || login_type == nullptr) return -1;
  const os_lsa_api* lsa = g_lsa.load(std::memory_order_acquire);
  ULONG count = 0;
  PLUID list = nullptr;
  if (lsa->enumerate_logon_sessions(&count, &list) < 0) return -1;
  int32_t result = -1;
  for (ULONG i = 0; i < count; ++i) {
    PSECURITY_LOGON_SESSION_DATA data = nullptr;
    if (lsa->get_logon_session_data(&list[i], &data) < 0) break;
    if (data == nullptr) break;
    bool match = data->Session == session_id;
    if (match) {
      *login_id = data->LogonId.LowPart;
      *login_type = data->LogonType;
    }
    lsa->free_return_buffer(data);
    if (match) {
      result = 0;
      break;
    }
  }
  if (list != nullptr) lsa->free_return_buffer(list);
  return result;
}

int32_t get_process_parentid(uint32_t pid, uint32_t* ppid) {
  if (ppid == nullptr) return -1;
  HANDLE process = open_pid(pid, kQueryRead);
  if (process == nullptr) return -1;
  PROCESS_BASIC_INFORMATION info{};
  if (uint32_t error = NtQueryInformationProcess_(process, &info); error != 0) {
    log_failed_call("NtQueryInformationProcess_", pid, error);
    CloseHandle(process);
    return -1;
  }
  *ppid = static_cast<uint32_t>(info.InheritedFromUniqueProcessId & 0xFFFFFFFFu);
  CloseHandle(process);
  return 0;
}

// A DWORD names every pid; a negative one is the DWORD of its bits.
bool pid_in_range(int32_t) { return true; }

int32_t image_reader(uint32_t pid, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return -1;
  return GetProcessImageFileNameByPid(pid, buffer, size);
}

// One process parameter (at `offset` in the parameter block) into `field`.
os_text_read parameter_reader(uint32_t pid, size_t offset, const char* what, char* field, uint32_t size) {
  if (field == nullptr || size == 0) return {os_text_status::unreadable, 0};
  uint16_t wide[kWideUnits];
  parameter_text read;
  HANDLE process = open_pid(pid, kQueryRead);
  if (process == nullptr || read_parameter(process, pid, offset, static_cast<int32_t>(sizeof(wide)), wide, &read) != 0) {
    return {os_text_status::unreadable, 0};
  }
  return convert_parameter(wide, read, field, size, what, pid);
}

os_text_read command_line_reader(uint32_t pid, char* field, uint32_t size) {
  return parameter_reader(pid, kParamCommandLine, "command line", field, size);
}

int32_t user_reader(uint32_t pid, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return -1;
  HANDLE process = open_pid(pid, kQuery);
  if (process == nullptr) return -1;
  return GetProcessUserName(buffer, size, process, pid);
}

os_text_read current_dir_reader(uint32_t pid, char* field, uint32_t size) {
  return parameter_reader(pid, kParamCurrentDir, "current directory", field, size);
}

// The image is known by its path alone here: a status taken through the
// process would need the file's handle from the process itself.
int32_t image_status_reader(uint32_t, md5_file_status*) { return kOsNoImageStatus; }
int32_t image_live_name_reader(uint32_t, char*, uint32_t) { return -1; }

const process_reader kReader = {pid_in_range,        get_process_parentid, image_reader,
                                 command_line_reader, user_reader,          current_dir_reader,
                                 get_logon_session_info, image_status_reader, image_live_name_reader};

}  // namespace

const process_reader* os_real_reader() { return &kReader; }

void os_win_set_lsa_api(const os_lsa_api* api) { g_lsa.store(api != nullptr ? api : &kSystemLsa, std::memory_order_release); }
