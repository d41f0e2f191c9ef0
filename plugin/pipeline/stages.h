// The filters of the pipeline's working stages, in chain order. Each is
// called by its stage with the stage's data, the address of record 0 of
// event_records, and gives 0 to let the event through. Worker thread, no
// plug-in lock held on entry: tree_pids_get takes fork_rwlock, the next two
// proc_mutex (the save stage md5_mutex under it, as it hashes).
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/thread_annotations.h"

int32_t tree_pids_get(void* records)
    EXCLUDES(g_process_context.fork_rwlock, g_process_context.proc_mutex, g_process_context.md5_mutex);
int32_t proc_key_info_get(void* records)
    EXCLUDES(g_process_context.proc_mutex, g_process_context.md5_mutex, g_process_context.fork_rwlock);
int32_t proc_save_info_build(void* records)
    EXCLUDES(g_process_context.proc_mutex, g_process_context.md5_mutex, g_process_context.fork_rwlock);
int32_t black_white_list_filter_build(void* records);
int32_t cmdline_filter_build(void* records);
int32_t redo_filter(void* records);
int32_t proc_upload_info_build(void* records);
