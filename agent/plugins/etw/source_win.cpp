// The Windows source of new processes: a Toolhelp32 snapshot taken every
// 50 ms and compared with the previous one. A new process's command line is
// read from its PEB; one that is already gone, or cannot be read, is
// reported with what the snapshot knew.
#include <windows.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "etw_source.h"
#include "kivbase.h"

namespace etw {
namespace {

constexpr DWORD kPeriodMs = 50;
constexpr int kSetupRounds = 10;

struct basic_information {
  LONG_PTR exit_status;
  ULONG_PTR peb_base_address;
  ULONG_PTR affinity_mask;
  LONG_PTR base_priority;
  ULONG_PTR unique_process_id;
  ULONG_PTR inherited_from_unique_process_id;
};
static_assert(sizeof(basic_information) == 48, "PROCESS_BASIC_INFORMATION size");

struct unicode_string_raw {
  USHORT length;
  USHORT maximum_length;
  ULONG pad;
  ULONG_PTR buffer;
};
static_assert(sizeof(unicode_string_raw) == 16, "UNICODE_STRING size");

using query_fn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

bool read_exact(HANDLE process, ULONG_PTR address, void* out, size_t size) {
  SIZE_T done = 0;
  return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), out, size, &done) != 0 && done == size;
}

std::u16string command_line_of(DWORD pid, query_fn query) {
  std::u16string out;
  if (query == nullptr) return out;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) return out;
  basic_information info{};
  ULONG_PTR parameters = 0;
  unicode_string_raw text{};
  if (query(process, 0, &info, sizeof(info), nullptr) >= 0 &&
      read_exact(process, info.peb_base_address + 0x20, &parameters, sizeof(parameters)) &&
      read_exact(process, parameters + 0x70, &text, sizeof(text)) && text.length != 0) {
    out.resize(text.length / 2);
    if (!read_exact(process, text.buffer, out.data(), text.length)) out.clear();
  }
  CloseHandle(process);
  return out;
}

std::string narrow(const wchar_t* text) {
  char buffer[MAX_PATH * 2];
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, sizeof(buffer), nullptr, nullptr);
  return n > 0 ? std::string(buffer) : std::string();
}

// The processes of one snapshot (pid -> entry); false when none was taken.
bool snapshot(std::unordered_set<DWORD>* pids, std::vector<PROCESSENTRY32W>* entries) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  pids->clear();
  entries->clear();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    pids->insert(entry.th32ProcessID);
    entries->push_back(entry);
  }
  CloseHandle(snap);
  return true;
}

bool still_running(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  DWORD code = 0;
  bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

// `known`: the processes that were there when the source started.
void run_snapshots(std::unordered_set<DWORD> known) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  query_fn query = ntdll != nullptr ? reinterpret_cast<query_fn>(reinterpret_cast<void*>(
                                          GetProcAddress(ntdll, "NtQueryInformationProcess")))
                                    : nullptr;
  std::unordered_set<DWORD> current;
  std::unordered_map<DWORD, int> retries;  // new processes still being set up
  std::vector<PROCESSENTRY32W> entries;
  for (;;) {
    Sleep(kPeriodMs);
    if (!snapshot(&current, &entries)) continue;
    std::unordered_set<DWORD> next;
    for (const PROCESSENTRY32W& entry : entries) {
      DWORD pid = entry.th32ProcessID;
      if (known.count(pid) != 0) {
        next.insert(pid);
        continue;
      }
      proc_record record;
      record.pid = pid;
      record.ppid = entry.th32ParentProcessID;
      record.image_name = narrow(entry.szExeFile);
      record.command_line = command_line_of(pid, query);
      // A process caught while it is being created has no image name or
      // parameters yet: look again on the next rounds, then report what is
      // known.
      if ((record.image_name.empty() || record.command_line.empty()) && retries[pid] < kSetupRounds &&
          still_running(pid)) {
        ++retries[pid];
        continue;
      }
      retries.erase(pid);
      DWORD session = 0;
      if (ProcessIdToSessionId(pid, &session)) record.session_id = session;
      push(std::move(record));
      next.insert(pid);
    }
    known.swap(next);
    if (retries.size() > 4096) retries.clear();
  }
}

}  // namespace

bool source_start() {
  // The baseline is taken before returning, so that every process started
  // after etw_set_cb has returned counts as new.
  std::unordered_set<DWORD> baseline;
  std::vector<PROCESSENTRY32W> entries;
  if (!snapshot(&baseline, &entries)) {
    error_output(0, kSource, __LINE__, "CreateToolhelp32Snapshot failed, error: %lu", GetLastError());
    return false;
  }
  try {
    std::thread(run_snapshots, std::move(baseline)).detach();
  } catch (...) {
    error_output(0, kSource, __LINE__, "cannot start the process source thread");
    return false;
  }
  error_output(2, kSource, __LINE__, "process source: Toolhelp32 snapshots every %u ms",
               static_cast<unsigned>(kPeriodMs));
  return true;
}

}  // namespace etw
