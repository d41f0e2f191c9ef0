// The last OS error on Linux: errno.
#include <cerrno>

#include "os/os.h"

uint32_t os_last_error() { return errno > 0 ? static_cast<uint32_t>(errno) : 0u; }
