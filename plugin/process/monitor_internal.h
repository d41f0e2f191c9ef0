// The registry's slots, for monitor.cpp and its test hooks
// (process/monitor_testing.h). Guarded by proc_mutex, as monitor.h says.
#pragma once

#include <cstdint>

#include "process/monitor.h"

extern monitor_slot monitor_table[MONITOR_SLOTS];
extern int32_t monitor_count;  // the first monitor_count slots are in use
