// The registry's slots, for monitor.cpp and its test hooks
// (process/monitor_testing.h). Guarded by proc_mutex, as monitor.h says.
#pragma once

#include <cstdint>

#include "process/monitor.h"

extern monitor_slot monitor_table[kMonitorSlots] GUARDED_BY(g_process_context.proc_mutex);
// The first monitor_count slots are in use.
extern int32_t monitor_count GUARDED_BY(g_process_context.proc_mutex);
