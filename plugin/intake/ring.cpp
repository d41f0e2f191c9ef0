#include "intake/ring.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/alloc.h"
#include "intake/ring_internal.h"
#include "os/os.h"

namespace {
constexpr size_t kLine = kProcRingLine;

// Sleeps on the empty ring as `state` (napping or waiting) for up to
// `msec`: the wait's result, or kOsWaitTimeout without a wait when an event
// came first (*slept false). The look at the write count comes after the
// store of the state: see proc_ring_put.
int32_t sleep_on_empty(proc_ring* ring, uint32_t read, uint32_t state, uint32_t msec, bool* slept) {
  ring->asleep.store(state, std::memory_order_seq_cst);
  *slept = ring->write_count.load(std::memory_order_seq_cst) == read;
  const int32_t rc = *slept ? os_event_wait(ring->ready_event, msec) : kOsWaitTimeout;
  ring->asleep.store(kRingAwake, std::memory_order_seq_cst);
  return rc;
}

}  // namespace

proc_ring* proc_ring_make(uint32_t capacity) {
  // The record on a line of its own, the slots after it (the record's size
  // is a whole number of lines, so they start on a line too).
  static_assert(sizeof(proc_ring) % kLine == 0, "slots start on a line");
  void* block = cp_malloc(kLine + sizeof(proc_ring) + size_t{capacity} * sizeof(proc_event));
  if (block == nullptr) return nullptr;
  uintptr_t at = (reinterpret_cast<uintptr_t>(block) + kLine - 1) & ~static_cast<uintptr_t>(kLine - 1);
  proc_ring* ring = new (reinterpret_cast<void*>(at)) proc_ring();
  ring->write_count.store(0, std::memory_order_relaxed);
  ring->read_count.store(0, std::memory_order_relaxed);
  ring->asleep.store(kRingAwake, std::memory_order_relaxed);
  ring->took_last = false;
  ring->capacity = capacity;
  ring->slots = reinterpret_cast<proc_event*>(ring + 1);
  ring->block = block;
  ring->ready_event = os_event_create();
  if (ring->ready_event == nullptr) {
    ring->~proc_ring();
    free(block);
    return nullptr;
  }
  return ring;
}

bool proc_ring_put(proc_ring* ring, const proc_event& event, bool wake) {
  uint32_t write = ring->write_count.load(std::memory_order_relaxed);
  uint32_t read = ring->read_count.load(std::memory_order_acquire);
  if (write - read >= ring->capacity) return false;
  std::memcpy(&ring->slots[proc_ring_slot(ring, write)], &event, sizeof(event));
  // Sequentially consistent, as the consumer's store of what it does and
  // its look at the write count are (proc_ring_take): one of the two sides
  // sees the other's store, so a consumer about to sleep on an empty ring
  // is always either woken or finds the event.
  ring->write_count.store(write + 1, std::memory_order_seq_cst);
  const uint32_t asleep = ring->asleep.load(std::memory_order_seq_cst);
  if (asleep == kRingWaiting ||
      (asleep == kRingNapping &&
       (wake || write + 1 - ring->read_count.load(std::memory_order_acquire) >= ring->capacity / 4))) {
    os_event_set(ring->ready_event);
  }
  return true;
}

ring_take proc_ring_take(proc_ring* ring, proc_event* out, uint32_t (*wait_limit_msec)(), uint32_t nap_msec) {
  uint32_t read = ring->read_count.load(std::memory_order_relaxed);
  if (ring->write_count.load(std::memory_order_seq_cst) == read) {
    bool slept = false;
    if (ring->took_last && nap_msec != 0) {
      ring->took_last = false;
      const int32_t rc = sleep_on_empty(ring, read, kRingNapping, nap_msec, &slept);
      if (rc != 0 && rc != kOsWaitTimeout) return ring_take::wait_failed;
      // Woken with nothing to take (a wake-up from outside, or one left
      // over): the call ends, as a wait would.
      if (rc == 0 && ring->write_count.load(std::memory_order_seq_cst) == read) return ring_take::woken;
    }
    if (ring->write_count.load(std::memory_order_seq_cst) == read) {
      const int32_t rc = sleep_on_empty(ring, read, kRingWaiting, wait_limit_msec(), &slept);
      if (slept) {
        if (rc == kOsWaitTimeout) return ring_take::timed_out;
        if (rc != 0) return ring_take::wait_failed;
        // The signal may be left over from an event already taken.
        if (ring->write_count.load(std::memory_order_acquire) == read) return ring_take::woken;
      }
    }
  }
  std::memcpy(out, &ring->slots[proc_ring_slot(ring, read)], sizeof(*out));
  ring->read_count.store(read + 1, std::memory_order_seq_cst);
  ring->took_last = true;
  return ring_take::taken;
}

void proc_ring_wake(proc_ring* ring) { os_event_set(ring->ready_event); }
