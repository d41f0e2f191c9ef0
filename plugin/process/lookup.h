// Process information lookup: one pid -> one complete process_info.
//
// proc_info_query serves a pid from the process table (under the shared
// side of proc_read_lock, copied out before it is released, so lookups on
// many threads run at once) or, on a miss, reads it from the system and
// hashes its image with no plug-in lock held, then stores it (proc_mutex
// and the exclusive side). Called on other plug-ins' threads (the query
// exports); the caller holds no plug-in lock, or proc_mutex with the
// exclusive side when a monitor callback makes the query (both re-entrant
// for their owner, so not EXCLUDES). _get_process_info (cap_process_api.h) reads the system only.
// proc_info_read_system is the one system read of a process that the table
// then remembers (the lookup and the app-type tagging of an unknown parent),
// unless the process's parent could not be read.
#pragma once

#include <cstdint>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/thread_annotations.h"

// 0 when `out` holds the record of `pid`, -1 otherwise (`out` untouched).
int32_t proc_info_query(int32_t pid, process_info* out)
    EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock);

// proc_info_query of each record, in order, into the record itself (its pid
// set), results[i] the result for outs[i]. The table lookups of a run of
// records the table knows share one hold of proc_mutex; each record gives
// the same lines and result as its own query. Always 0.
int32_t proc_info_query_run(process_info* const* outs, int32_t count, int32_t* results)
    EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock);

// Reads `pid` from the system into an emptied record (pid 4 is made, not
// read), hashes its image and sets its guid. 0, or -1 when the system gave
// nothing (no hash then). `keep`, when given, says whether the table may
// keep the record: not when its parent could not be read (its ppid 0 and
// guid are no facts, and a kept record would be served until evicted).
// Takes no plug-in lock but md5_mutex (inside the hashing): callers hold
// no lock or proc_mutex, never md5_mutex (nor fork_rwlock, which is never
// held where md5_mutex is taken).
int32_t proc_info_read_system(int32_t pid, process_info* record, bool* keep = nullptr)
    EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock);
