// The ETW stand-in on Windows: a helper process started by the test is
// reported with its pid, parent, image name and command line.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "plugins/etw.h"

namespace {

struct seen_record {
  uint32_t ppid;
  std::string image;
  std::u16string cmd;
};

// The stand-in's thread outlives main(): what the callback touches is never
// destroyed, so a late callback during exit stays harmless.
std::mutex& g_mutex = *new std::mutex;
std::map<uint32_t, seen_record>& g_seen = *new std::map<uint32_t, seen_record>;

int32_t on_record(void*, const etw_record* r) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen[r->pid] = seen_record{r->ppid, r->image_name != nullptr ? r->image_name : "<null>",
                               r->command_line != nullptr
                                   ? std::u16string(reinterpret_cast<const char16_t*>(r->command_line))
                                   : u"<null>"};
  return 0;
}

std::wstring helper_path() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s(path, n);
  return s.substr(0, s.find_last_of(L"\\/")) + L"\\os_helper.exe";
}

TEST(EtwStandIn, ReportsAStartedProcess) {
  EXPECT_EQ(etw_set_cb(0, on_record), -1);
  ASSERT_EQ(etw_set_cb(ETW_FLAG_PROCESS, on_record), 0);
  Sleep(200);  // the first snapshot is the baseline
  std::wstring app = helper_path();
  std::wstring cmd = L"\"" + app + L"\" one two";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    Sleep(50);
    std::lock_guard<std::mutex> lock(g_mutex);
    seen = g_seen.count(pi.dwProcessId) != 0;
  }
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_TRUE(seen);
  std::lock_guard<std::mutex> lock(g_mutex);
  const seen_record& r = g_seen.at(pi.dwProcessId);
  EXPECT_EQ(r.ppid, GetCurrentProcessId());
  EXPECT_EQ(_stricmp(r.image.c_str(), "os_helper.exe"), 0) << r.image;
  EXPECT_EQ(r.cmd, std::u16string(cmd.begin(), cmd.end()));
}

}  // namespace
