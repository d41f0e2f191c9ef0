// The ancestry walk over the parent relations and the agent monitor's pid,
// shared by the enrichment stages and the tree queries.
//
// monitor_pid: the agent monitor's pid ("tarn_monitor" in the module
// registry), 0 until found, then kept for the life of the plug-in; one
// atomic 32-bit value, since the lookup runs on the worker thread and on
// other plug-ins' threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/context.h"
#include "core/thread_annotations.h"
#include "process/processes.h"

extern std::atomic<uint32_t> monitor_pid;

// Sets *copy to monitor_pid, looking the monitor up first when it is not
// known yet. Logs "monitor pid: %d".
void monitor_pid_get(uint32_t* copy);
// monitor_pid_known and tree_pids_walk: processes.h.
