// The registry of process monitor callbacks that other plug-ins register.
//
// monitor_table: 32 slots, the first monitor_count in use, in registration
// order. Guarded by proc_mutex: the exports (other plug-ins' threads) take it
// themselves; run_process_monitor runs on the worker thread inside the save
// stage, which already holds proc_mutex.
#pragma once

#include <cstdint>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/thread_annotations.h"
#include "process/processes.h"

constexpr int32_t kMonitorSlots = 32;

struct monitor_slot {
  char name[32];
  uint32_t inactive;  // non-zero: registered but never run
  process_monitor_cb callback;
};

// run_process_monitor, which calls the active callbacks: processes.h.

// The exports of cap_process_api.h that take proc_mutex, declared again for
// the analysis: md5_mutex and fork_rwlock are never held where proc_mutex is
// taken. (Not EXCLUDES(proc_mutex): it is re-entrant, and callbacks run
// under it call them.)
extern "C" int32_t _register_process_monitor(const char* name, uint32_t inactive, process_monitor_cb callback)
    EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock);
extern "C" int32_t _delete_process_monitor(const char* name)
    EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock);
