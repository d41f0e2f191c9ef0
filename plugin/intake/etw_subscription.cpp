#include "intake/etw_subscription.h"

#include <atomic>

#include "core/context.h"
#include "core/guard.h"
#include "core/log.h"
#include "intake/consumer.h"
#include "intake/etw_subscription_internal.h"
#include "intake/ring.h"
#include "md5/md5.h"
#include "process/processes.h"

sibling_symbol etw_set_cb_symbol = {"mur_etw.2.dll", "etw_set_cb"};

namespace {

// %S takes a UTF-16 text, which the compiler's format check does not know.
// (A function, not a constant, so that the check does not see through it.)
const char* read_failed_format() { return "ETW read event info failed: pid %d CMD %S\n"; }

// An event may wait for the worker's next round only when nothing of it
// depends on its process still running: the image's file is known and the
// cache holds its MD5, or the process was gone before its image could be
// examined. An image hashed by its path (this OS tells no more) may change
// any moment, and one the cache does not know is hashed through the process.
bool must_take_at_once(const proc_event& event) {
  switch (event.image.fact) {
    case image_fact::unknown:
      return false;
    case image_fact::known:
      return !md5_image_cached(event.img_path, event.image.status);
    case image_fact::by_path:
      break;
  }
  return true;
}

int32_t take_event(const etw_record* record) {
  if (record == nullptr) return -1;
  if (record->kind != 0) return 0;
  g_process_context.exec_event.raise();
  proc_ring* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr) {  // no ring was made: every event is dropped
    g_process_context.intake_drop_events.raise();
    return -1;
  }

  proc_event event;
  // A read cut short by the C++ library drops the event like a failed one,
  // with what it had copied freed.
  if (guarded("etw_proc_callback", -1, [record, &event] { return etw_read_event(record, &event); }) != 0) {
    proc_event_free(&event);
    g_process_context.intake_drop_events.raise();
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_WINDOWS, read_failed_format(), static_cast<int32_t>(record->pid),
           record->command_line);
    return -1;
  }
  if (event.pid != 0 && event.pid != 4) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_WINDOWS, "pid: %d, ppid: %d, cmdline: %s", static_cast<int32_t>(event.pid),
           static_cast<int32_t>(event.ppid), event.cmd);
    if (proc_ring_put(ring, event, must_take_at_once(event))) return 0;
    g_process_context.ring_full_events.raise();
    CP_LOG_LIMITED(LOG_ERROR, SRC_CAP_PROCESS_WINDOWS, "proc ring buffer full\n");
  } else {
    g_process_context.intake_drop_events.raise();
  }
  proc_event_free(&event);
  return -1;
}

}  // namespace

int32_t etw_proc_enable() {
  sibling_status status = sibling_status::found;
  etw_set_cb_fn set_cb = sibling_function<etw_set_cb_fn>(&etw_set_cb_symbol, nullptr, &status);
  int32_t result = 0;
  if (set_cb != nullptr) {
    result = set_cb(ETW_FLAG_PROCESS, etw_proc_callback);
  } else {
    result = status == sibling_status::no_library ? -100 : -101;
  }
  if (result >= 0) return 0;
  CP_LOG(LOG_ERROR, SRC_CAP_PROCESS_WINDOWS, "enable etw proc failed %d\n", result);
  if (result == -100 || result == -101) CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_WINDOWS, "etw not enable");
  return -1;
}

int32_t etw_proc_callback(void* /*arg*/, const etw_record* record) {
  return guarded("etw_proc_callback", -1, [record] { return take_event(record); });
}
