// Sleeping on Windows. Product library only; unit tests link a stand-in.
#include <windows.h>

#include "os/os.h"

void os_sleep_msec(uint32_t ms) { Sleep(ms); }
