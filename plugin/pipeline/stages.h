// The filters of the pipeline's working stages, in chain order. Each is
// called by its stage with the stage's data, the address of record 0 of
// event_records, and gives 0 to let the event through.
#pragma once

#include <cstdint>

int32_t tree_pids_get(void* records);
int32_t proc_key_info_get(void* records);
int32_t proc_save_info_build(void* records);
int32_t black_white_list_filter_build(void* records);
int32_t cmdline_filter_build(void* records);
int32_t redo_filter(void* records);
int32_t proc_upload_info_build(void* records);
