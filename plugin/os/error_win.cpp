// The last OS error on Windows: GetLastError().
#include <windows.h>

#include "os/os.h"

uint32_t os_last_error() { return static_cast<uint32_t>(GetLastError()); }
