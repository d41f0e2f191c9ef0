#include "intake/consumer.h"

#include <atomic>

#include "core/context.h"
#include "core/log.h"
#include "intake/dispatch.h"
#include "os/os.h"

std::atomic<proc_ring*> g_ring{nullptr};

namespace {

constexpr uint32_t kWaitMs = 5000;
// Events that may wait (intake/etw_subscription.cpp) wait at most this
// long after the worker's last one: at a few hundred a second, one wake-up
// takes several, at a delay nobody downstream sees.
constexpr uint32_t kNapMs = 10;
constexpr uint32_t kNoRingSleepMs = 100;
constexpr uint32_t kForkHashMax = 0x3FFFF;

// Ends the worker's wait for an event, so that it tells a line left out
// by another thread in time.
void wake_worker() {
  proc_ring* ring = g_ring.load(std::memory_order_acquire);
  if (ring != nullptr) proc_ring_wake(ring);
}

// Shorter while a line left out waits to be told (the loop tells it).
uint32_t wait_msec() { return log_limits_wait_msec(kWaitMs); }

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
  proc_ring* ring = proc_ring_make(ring_capacity(context));
  if (ring == nullptr) {
    CP_LOG(LOG_ERROR, SRC_CAP_PROCESS_WINDOWS, "create process ring buffer failed\n");
    return -1;
  }
  g_ring.store(ring, std::memory_order_release);
  log_limits_set_wake(wake_worker);
  if (context != nullptr) context->proc_ready.store(1, std::memory_order_release);
  return 0;
}

void proc_ring_consume() {
  proc_ring* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr) {
    os_sleep_msec(kNoRingSleepMs);
    return;
  }
  proc_event event;
  const ring_take taken = proc_ring_take(ring, &event, wait_msec, kNapMs);
  if (taken == ring_take::wait_failed) {
    CP_LOG(LOG_ERROR, SRC_CAP_PROCESS_WINDOWS, "Wait ring out failed: %d\n", -1);
    return;
  }
  if (taken != ring_take::taken) return;

  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_WINDOWS,
         "ETW event: PID %d, IMG %s, CMD %s, IMG PATH %s, USER %s, CWD %s, LOGIN ID %d, LOGIN TYPE %d, PPID %d\n",
         static_cast<int32_t>(event.pid), event.img, event.cmd, event.img_path != nullptr ? event.img_path : "N/A",
         event.user != nullptr ? event.user : "N/A", event.cwd != nullptr ? event.cwd : "N/A",
         static_cast<int32_t>(event.login_id), static_cast<int32_t>(event.login_type),
         static_cast<int32_t>(event.ppid));
  set_data(&event);
  proc_event_free(&event);
}
