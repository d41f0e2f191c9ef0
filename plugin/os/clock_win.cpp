// Sleeping and the wall clock on Windows. Product library only; unit tests
// link a stand-in.
#include <windows.h>

#include "os/md5_fs.h"
#include "os/os.h"

void os_sleep_msec(uint32_t ms) { Sleep(ms); }

int64_t md5_fs_now_ns() {
  // The coarse clock is enough: the cache compares whole seconds with it.
  // (The precise one is missing before Windows 8.)
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  constexpr int64_t kTicksTo1970 = 116444736000000000;  // 100 ns steps from 1601 to 1970
  return (ticks - kTicksTo1970) * 100;
}
