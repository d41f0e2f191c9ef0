#include "intake/dispatch.h"

#include <cstring>

#include "core/context.h"
#include "core/lock.h"
#include "core/log.h"
#include "pipeline/pipeline.h"
#include "process/processes.h"

namespace {

// Copies `source` with its terminator when it fits `field` whole; otherwise
// (or for a null source) the field is left empty. True when it was copied.
template <size_t N>
bool copy_whole(char (&field)[N], const char* source) {
  field[0] = '\0';
  if (source == nullptr) return false;
  size_t n = strnlen(source, N);
  if (n >= N) return false;
  std::memcpy(field, source, n + 1);
  return true;
}

}  // namespace

int32_t child_info_fill(process_info* record, const proc_event* event) {
  if (record == nullptr || event == nullptr) return 0;
  record->pid = static_cast<int32_t>(event->pid);
  record->ppid = static_cast<int32_t>(event->ppid);
  record->login_id = event->login_id;
  record->login_type = event->login_type;
  // The full image path when the reader found one, else the bare image name;
  // a full path too long for the field is not replaced by the bare name.
  copy_whole(record->path, event->img_path != nullptr ? event->img_path : event->img);
  copy_whole(record->cmdline, event->cmd);
  copy_whole(record->cur_path, event->cwd);
  copy_whole(record->user_name, event->user);
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS,
         "==dump child info==\npid: %d\nppid: %d\nlogin_id: %d\nlogin_type: %d\npath: %s\ncmd_line: %s\ncur_path: "
         "%s\nuser_name: %s\n",
         record->pid, record->ppid, static_cast<int32_t>(record->login_id), static_cast<int32_t>(record->login_type),
         record->path, record->cmdline, record->cur_path, record->user_name);
  return 0;
}

int32_t set_data(const proc_event* event) {
  if (event == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  for (process_info& record : event_records) proc_info_reset(&record);
  for (record_image& image : event_images) image = record_image{};
  child_info_fill(&event_records[0], event);
  // Without a path read from the system the record holds the image name of
  // the event, which is not opened by name: whatever is there now may be
  // another file.
  event_images[0] = event->image;
  if (event->img_path == nullptr) event_images[0].path_changed = true;
  fork_msg_receive(event->pid, event->ppid);
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "receive pid:%d", static_cast<int32_t>(event->pid));

  process_context& ctx = g_process_context;
  if (!context_ready()) {
    ctx.intake_drop_events.raise();
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN, ret: %d", "try_mutex_lock_inside_time", -1);
    return -1;
  }
  int32_t ret = 0;
  {
    cp_mutex_lock guard(g_process_context.proc_mutex,
                        LOCK_FAILURE_STEP(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "try_mutex_lock_inside_time"));
    if (!guard.held()) {
      ctx.intake_drop_events.raise();
      return guard.code();
    }
    int32_t pid = static_cast<int32_t>(event->pid);
    int32_t deleted = 0;
    {
      cp_exclusive_lock readers_out(g_process_context.proc_read_lock);
      deleted = process_table_remove(pid);
    }
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "delete pid %d form hash, the result is %d", pid, deleted);
    ret = guard.unlock(LOCK_FAILURE_STEP(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "pthread_mutex_unlock"));
    if (ret != 0) {
      ctx.intake_drop_events.raise();
      return ret;
    }
  }

  bool entered = false;
  ret = stream_pipe_enter(ctx.proc_entry.load(std::memory_order_acquire), &event_records[0], &entered);
  if (entered) {
    if (ret == 0) return 0;
  } else {
    // A stage that stops the event counts it itself; without one nothing would.
    ctx.intake_drop_events.raise();
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN, ret: %d", "set_data", ret);
  return ret;
}
