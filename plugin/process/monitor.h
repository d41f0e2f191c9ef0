// The registry of process monitor callbacks that other plug-ins register.
//
// monitor_table: 32 slots, the first monitor_count in use, in registration
// order. Guarded by proc_mutex: the exports (other plug-ins' threads) take it
// themselves; run_process_monitor runs on the worker thread inside the save
// stage, which already holds proc_mutex.
#pragma once

#include <cstdint>

#include "cap_process_api.h"

constexpr int32_t MONITOR_SLOTS = 32;

struct monitor_slot {
  char name[32];
  uint32_t inactive;  // non-zero: registered but never run
  process_monitor_cb callback;
};

// Calls every active callback with (path, flag), in slot order. Callbacks
// may call the exports (proc_mutex is re-entrant); one deleted by an earlier
// callback of the run is not called, one registered during the run still
// runs for this path, and each name has at most one turn a run.
// REQUIRES: proc_mutex held.
void run_process_monitor(const char* path, uint32_t flag);
