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

extern std::atomic<uint32_t> monitor_pid;

// Sets *copy to monitor_pid, looking the monitor up first when it is not
// known yet. Logs "monitor pid: %d".
void monitor_pid_get(uint32_t* copy);
// monitor_pid, looked up (as above) only while it is not known yet.
uint32_t monitor_pid_known();

// Writes pid and then its parent, grandparent ... into tree_pids, stopping
// before a pid 0 or 4 or after depth entries. Follows valid links of
// fork_hash, falling back to the system (with a status message per
// ancestor) for the rest of the walk once a link is missing or stale.
// Reads the relations under fork_read_lock's shared side and sends its
// status messages after it; the caller holds no plug-in lock, except that a
// tree query made from a monitor callback holds proc_mutex (taken before
// the fork locks, never after). Always 0.
int32_t tree_pids_walk(uint32_t pid, uint32_t* tree_pids, int32_t depth)
    EXCLUDES(g_process_context.fork_rwlock, g_process_context.fork_read_lock, g_process_context.md5_mutex);
