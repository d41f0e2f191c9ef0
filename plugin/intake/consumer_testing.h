// Test hooks of the plug-in's event ring. Call them only while neither the
// producer nor the consumer runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/context.h"
#include "intake/consumer.h"
#include "intake/etw_subscription_testing.h"
#include "intake/ring_testing.h"

// Frees the ring and the texts of every event still in it, and forgets the
// subscription's library address; proc_ready goes back to 0.
inline void proc_ring_test_destroy() {
  proc_ring* ring = g_ring.exchange(nullptr, std::memory_order_acq_rel);
  etw_proc_enable_test_forget();
  g_process_context.proc_ready.store(0, std::memory_order_release);
  ring_test_free(ring);
}

// Starts both counters of an empty ring at `value` (to cross 2^32 soon).
inline void proc_ring_test_start_counters(uint32_t value) {
  proc_ring* ring = g_ring.load(std::memory_order_acquire);
  if (ring != nullptr) ring_test_start_counters(ring, value);
}

// The ring's capacity (0 when there is no ring).
inline uint32_t proc_ring_test_capacity() {
  proc_ring* ring = g_ring.load(std::memory_order_acquire);
  return ring == nullptr ? 0 : ring->capacity;
}

// Events waiting in the ring (0 when there is no ring).
inline uint32_t proc_ring_test_pending() {
  proc_ring* ring = g_ring.load(std::memory_order_acquire);
  return ring == nullptr ? 0 : ring_test_pending(ring);
}
