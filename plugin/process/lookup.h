// Process information lookup: one pid -> one complete process_info.
//
// proc_info_query serves a pid from the process table (under proc_mutex,
// copied out before the lock is released) or, on a miss, reads it from the
// system and hashes its image with no plug-in lock held, then stores it.
// Called on other plug-ins' threads (the query exports); the caller holds no
// plug-in lock. _get_process_info (cap_process_api.h) reads the system only.
#pragma once

#include <cstdint>

#include "cap_process_api.h"

// 0 when `out` holds the record of `pid`, -1 otherwise (`out` untouched).
int32_t proc_info_query(int32_t pid, process_info* out);
