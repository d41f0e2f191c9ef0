// The process event ring and the ETW subscription.
#include "intake/ring.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/alloc.h"
#include "core/context.h"
#include "core/guard.h"
#include "core/log.h"
#include "core/sibling.h"
#include "intake/dispatch.h"
#include "intake/ring_internal.h"
#include "os/os.h"
#include "process/system_read.h"

std::atomic<proc_ring*> g_ring{nullptr};
void* g_ring_block = nullptr;
// Resolved on the worker thread; the library stays open once it is found.
sibling_symbol etw_set_cb_symbol = {"mur_etw.2.dll", "etw_set_cb"};

namespace {

constexpr size_t kLine = kProcRingLine;
constexpr uint32_t kWaitMs = 5000;
constexpr uint32_t kNoRingSleepMs = 100;
constexpr uint32_t kForkHashMax = 0x3FFFF;
constexpr uint32_t kTextSize = 1024;

// %S takes a UTF-16 text, which the compiler's format check does not know.
// (A function, not a constant, so that the check does not see through it.)
const char* read_failed_format() { return "ETW read event info failed: pid %d CMD %S\n"; }

// Ends the worker's wait for an event, so that it tells a line left out
// by another thread in time.
void wake_worker() {
  proc_ring* ring = g_ring.load(std::memory_order_acquire);
  if (ring != nullptr) os_event_set(ring->ready_event);
}

uint32_t ring_capacity(const process_context* context) {
  const uint32_t asked = context != nullptr ? context->proc_ring_size : 0;
  const bool power_of_two = asked != 0 && (asked & (asked - 1)) == 0;
  return power_of_two && asked >= kProcRingCapacity && asked <= kProcRingMaxCapacity ? asked : kProcRingCapacity;
}

}  // namespace

int32_t proc_ring_create(process_context* context) {
  if (g_ring.load(std::memory_order_acquire) != nullptr) return 0;
  // Set whether or not the ring can be made: the tree queries record parent
  // relations without it, and a bound of 0 would clear them at each one.
  if (context != nullptr) context->fork_hash_max = kForkHashMax;
  const uint32_t capacity = ring_capacity(context);
  // The record on a line of its own, the slots after it (the record's size
  // is a whole number of lines, so they start on a line too).
  static_assert(sizeof(proc_ring) % kLine == 0, "slots start on a line");
  void* block = cp_malloc(kLine + sizeof(proc_ring) + size_t{capacity} * sizeof(proc_event));
  proc_ring* ring = nullptr;
  if (block != nullptr) {
    uintptr_t at = (reinterpret_cast<uintptr_t>(block) + kLine - 1) & ~static_cast<uintptr_t>(kLine - 1);
    ring = new (reinterpret_cast<void*>(at)) proc_ring();
    ring->write_count.store(0, std::memory_order_relaxed);
    ring->read_count.store(0, std::memory_order_relaxed);
    ring->capacity = capacity;
    ring->slots = reinterpret_cast<proc_event*>(ring + 1);
    ring->ready_event = os_event_create();
    if (ring->ready_event == nullptr) {
      ring->~proc_ring();
      free(block);
      block = nullptr;
    }
  }
  if (block == nullptr) {
    CP_LOG(LOG_ERROR, SRC_CAP_PROCESS_WINDOWS, "create process ring buffer failed\n");
    return -1;
  }
  g_ring_block = block;
  g_ring.store(ring, std::memory_order_release);
  log_limits_set_wake(wake_worker);
  if (context != nullptr) context->proc_ready.store(1, std::memory_order_release);
  return 0;
}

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

int32_t etw_read_event(const etw_record* record, proc_event* event) {
  if (event == nullptr) return -1;
  std::memset(event, 0, sizeof(*event));
  if (record == nullptr) return -1;
  event->pid = record->pid;
  event->ppid = record->ppid;
  if (record->image_name == nullptr) return -1;
  event->img = narrow_to_text_dup(record->image_name);
  if (event->img == nullptr) return -1;
  // A command line too long for the event keeps its longest prefix that
  // fits: padding the arguments must not hide the process.
  bool cut = false;
  event->cmd = wide_to_text_dup(record->command_line, &cut);
  if (event->cmd == nullptr) {
    proc_event_free(event);
    return -1;
  }
  if (cut) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_WINDOWS, "command line of pid %d cut to %u bytes (full length %u UTF-16 units)",
           static_cast<int32_t>(record->pid), static_cast<uint32_t>(std::strlen(event->cmd)),
           static_cast<uint32_t>(utf16_length(record->command_line)));
  }
  // Best effort: a process that has already ended still gives an event.
  // A text that was read but cannot be kept (no memory) drops the event
  // instead: it would go out without it as if the process had ended.
  const process_reader* reader = os_reader();
  // The image's status first, as close to the exec as the event comes: it
  // names the file that ran, whatever is put at its path afterwards.
  system_read_image(reader, event->pid, &event->image);
  char buffer[kTextSize];
  const int32_t path = reader->image_path(event->pid, buffer, kTextSize);
  if (path >= 0 && (event->img_path = cp_strdup(buffer)) == nullptr) {
    proc_event_free(event);
    return -1;
  }
  event->image.path_changed = path == kOsPathChanged;
  // Read into the record's own field size: a reader that cuts a long name
  // (Windows with utf8) cuts it for the new process as it does for
  // ancestors and lookups, where a longer buffer would give a name the
  // field cannot take whole.
  char user[sizeof(process_info::user_name)];
  if (reader->user_name(event->pid, user, sizeof(user)) == 0 && (event->user = cp_strdup(user)) == nullptr) {
    proc_event_free(event);
    return -1;
  }
  bool no_memory = false;
  event->cwd = os_current_dir_dup(event->pid, &no_memory);
  if (no_memory) {
    proc_event_free(event);
    return -1;
  }
  reader->get_logon_session_info(record->session_id, &event->login_id, &event->login_type);
  return 0;
}

void proc_event_free(proc_event* event) {
  if (event == nullptr) return;
  free(event->img);
  free(event->cmd);
  free(event->img_path);
  free(event->user);
  free(event->cwd);
  event->img = nullptr;
  event->cmd = nullptr;
  event->img_path = nullptr;
  event->user = nullptr;
  event->cwd = nullptr;
}

static int32_t take_event(const etw_record* record) {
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
    uint32_t write = ring->write_count.load(std::memory_order_relaxed);
    uint32_t read = ring->read_count.load(std::memory_order_acquire);
    if (write - read < ring->capacity) {
      std::memcpy(&ring->slots[proc_ring_slot(ring, write)], &event, sizeof(event));
      // The worker waits only once it has taken every event: an event that
      // finds others still unread needs no wake-up. Sequentially consistent,
      // as the worker's store of its read count and its look at the write
      // count are: one of the two sides sees the other's store, so a worker
      // about to wait on an empty ring is always woken.
      ring->write_count.store(write + 1, std::memory_order_seq_cst);
      if (ring->read_count.load(std::memory_order_seq_cst) == write) os_event_set(ring->ready_event);
      return 0;
    }
    g_process_context.ring_full_events.raise();
    CP_LOG_LIMITED(LOG_ERROR, SRC_CAP_PROCESS_WINDOWS, "proc ring buffer full\n");
  } else {
    g_process_context.intake_drop_events.raise();
  }
  proc_event_free(&event);
  return -1;
}

int32_t etw_proc_callback(void* /*arg*/, const etw_record* record) {
  return guarded("etw_proc_callback", -1, [record] { return take_event(record); });
}

void proc_ring_consume() {
  proc_ring* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr) {
    os_sleep_msec(kNoRingSleepMs);
    return;
  }
  uint32_t read = ring->read_count.load(std::memory_order_relaxed);
  // Sequentially consistent, with the store below and the producer's pair
  // (take_event): see there.
  if (ring->write_count.load(std::memory_order_seq_cst) == read) {
    // Shorter while a line left out waits to be told (the loop tells it).
    int32_t rc = os_event_wait(ring->ready_event, log_limits_wait_msec(kWaitMs));
    if (rc == kOsWaitTimeout) return;
    if (rc != 0) {
      CP_LOG(LOG_ERROR, SRC_CAP_PROCESS_WINDOWS, "Wait ring out failed: %d\n", -1);
      return;
    }
    // The signal may be left over from an event already taken.
    if (ring->write_count.load(std::memory_order_acquire) == read) return;
  }
  proc_event event;
  std::memcpy(&event, &ring->slots[proc_ring_slot(ring, read)], sizeof(event));
  ring->read_count.store(read + 1, std::memory_order_seq_cst);

  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_WINDOWS,
         "ETW event: PID %d, IMG %s, CMD %s, IMG PATH %s, USER %s, CWD %s, LOGIN ID %d, LOGIN TYPE %d, PPID %d\n",
         static_cast<int32_t>(event.pid), event.img, event.cmd, event.img_path != nullptr ? event.img_path : "N/A",
         event.user != nullptr ? event.user : "N/A", event.cwd != nullptr ? event.cwd : "N/A",
         static_cast<int32_t>(event.login_id), static_cast<int32_t>(event.login_type),
         static_cast<int32_t>(event.ppid));
  set_data(&event);
  proc_event_free(&event);
}
