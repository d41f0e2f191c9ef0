// The real clock on Windows.
#include <windows.h>

#include "clock_real.h"

namespace kivbase {

uint64_t real_uptime_msec() { return GetTickCount64(); }

void real_sleep_msec(uint32_t ms) { Sleep(ms); }

}  // namespace kivbase
