#include "cap_process_api.h"
#include "core/context.h"
#include "core/lock.h"
#include "core/log.h"
#include "kivbase.h"
#include "os/os.h"
#include "pipeline/stages.h"
#include "process/processes.h"

namespace {

// The chain has one pid more than the records, so that the last record also
// gets its parent.
constexpr int32_t kChainLength = kEventRecordCount + 1;

// The records a stage was handed; null (logged) when it was handed none.
process_info* stage_records(void* records) {
  if (records == nullptr) CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "param illegal");
  return static_cast<process_info*>(records);
}

}  // namespace

int32_t tree_pids_get(void* records) {
  process_info* recs = stage_records(records);
  if (recs == nullptr) return -1;
  const uint32_t monitor = monitor_pid_known();

  uint32_t chain[kChainLength] = {};
  tree_pids_walk(static_cast<uint32_t>(recs[0].pid), chain, kChainLength);
  for (int32_t i = 0; i < kEventRecordCount; ++i) {
    const uint32_t p = chain[i];
    if (p == 0 || p == 1) return 0;
    if (p == monitor) {
      CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "agent self proc");
      return -1;
    }
    recs[i].pid = static_cast<int32_t>(p);
    recs[i].ppid = static_cast<int32_t>(chain[i + 1]);
  }
  return 0;
}

int32_t proc_key_info_get(void* records) {
  process_info* recs = stage_records(records);
  if (recs == nullptr) return 0;
  cp_mutex_lock guard(g_process_context.proc_mutex,
                      LOCK_FAILURE_LINE(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "lock fail"));
  if (!guard.held()) {
    // Without the lock the table may not be read; the save stage, which
    // needs the same lock, decides what becomes of the event.
    return 0;
  }
  for (int32_t i = 1; i < kEventRecordCount; ++i) {
    process_info& record = recs[i];
    if (record.pid == 0) continue;  // after the chain's end: nothing to read
    bool known = false;
    {
      cp_shared_lock reading(g_process_context.proc_read_lock);
      // The rest of the record comes from the table in the save stage.
      known = process_table_copy_cmdline(record.pid, record.cmdline, sizeof(record.cmdline));
    }
    if (!known) system_read_process(record.pid, &record, &event_images[i]);
  }
  // Given back by the guard: the unlock's result was never looked at here.
  return 0;
}

int32_t proc_save_info_build(void* records) {
  process_info* recs = stage_records(records);
  if (recs == nullptr) return -1;
  cp_mutex_lock guard(g_process_context.proc_mutex, LOCK_FAILURE_LINE(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "lock fail"));
  if (!guard.held()) return -1;
  // Lookups on other threads wait for the whole stage, as they waited for
  // proc_mutex; the monitor callbacks' own lookups on this thread pass.
  cp_exclusive_lock readers_out(g_process_context.proc_read_lock);
  // The records read from the system (the new process, ancestors the table
  // did not hold) have a path and a command line; the others come from
  // their nodes. Those are copied out first, then the records read are
  // stored: a store into a full table evicts its least recently used node,
  // which may be an ancestor of this very event.
  bool from_system[kEventRecordCount] = {};
  int32_t count = 0;
  for (; count < kEventRecordCount && recs[count].pid != 0; ++count) {
    from_system[count] = recs[count].path[0] != '\0' && recs[count].cmdline[0] != '\0';
  }
  for (int32_t i = 0; i < count; ++i) {
    process_info& record = recs[i];
    record.guid = proc_guid(record.pid, record.ppid);
    if (from_system[i]) continue;
    if (!process_table_mark_seen(record.pid, &record)) {
      CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "can not query info, pid %d", record.pid);
    }
  }
  // Cleared once per event: get_md5_info only ever sets it.
  uint32_t new_file = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (!from_system[i]) continue;
    process_info& record = recs[i];
    system_image_md5(&record, event_images[i], &new_file);
    run_process_monitor(record.path, new_file);
    // Sent as read, but not kept: the next event reads it again.
    if (!event_images[i].parent_unknown) process_table_insert(&record);
  }
  // Given back by the guard: the unlock's result was never looked at here.
  return recs[0].pid == 0 ? -1 : 0;
}
