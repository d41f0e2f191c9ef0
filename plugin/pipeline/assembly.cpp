/*
 * Links one stage per table row behind the caller's entry stage, in table order. That order
 * matters because later filters read record fields that earlier ones filled in. When a stage
 * cannot be made, the build goes on with the next row and returns -1 at the end, so a failed build
 * can still leave a shorter chain linked to the entry.
 */
#include "core/log.h"
#include "pipeline/stage.h"
#include "pipeline/stages.h"

namespace {
struct stage_row {
  const char* name;
  int32_t (*filter)(void* data);
};

// The working stages in chain order, behind "proc_entry".
constexpr stage_row kStages[] = {
    {"tree_pids_get", tree_pids_get},
    {"proc_key_info_get", proc_key_info_get},
    {"proc_save_info_build", proc_save_info_build},
    {"black_white_list_filter_build", black_white_list_filter_build},
    {"cmdline_filter_build", cmdline_filter_build},
    {"redo_filter", redo_filter},
    {"proc_upload_info_build", proc_upload_info_build},
};
}  // namespace

int32_t stream_pipe_build(stream_pipe* entry) {
  if (entry == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "param illegal");
    return -1;
  }
  int32_t result = 0;
  stream_pipe* last = entry;
  for (const stage_row& row : kStages) {
    stream_pipe* stage = stream_pipe_init(row.name);
    if (stage == nullptr) {
      // The stage is left out; the next one links to the last stage made.
      result |= -1;
      continue;
    }
    CP_LOG(LOG_MILESTONE, SRC_PROC_PIPE_BUILDING, "cap_process build %s pipe", stage->name);
    // Until this is set, the stage would pass events on unfiltered.
    stage->filter = row.filter;
    last->next = stage;
    stage->prev = last;
    CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "prev:%s,next:%s", stage->prev->name, stage->name);
    last = stage;
  }
  return result;
}
