// Internal hooks of the log, for the base library's own tests only (not
// exported from the shared library).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size at which the log file is rotated; 0 restores the default (10 MiB).
// kiv_log_reset also restores it.
void kiv_log_set_rotate_limit(uint64_t bytes);

#ifdef __cplusplus
}
#endif
