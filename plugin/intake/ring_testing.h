// Test hooks of the event ring. Call them only while neither the producer
// nor the consumer runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/context.h"
#include "core/sibling_testing.h"
#include "intake/ring_internal.h"
#include "os/os.h"

// Frees the ring and the texts of every event still in it, and forgets the
// subscription's library address; proc_ready goes back to 0.
inline void proc_ring_test_destroy() {
  proc_ring* ring = g_ring.exchange(nullptr, std::memory_order_acq_rel);
  sibling_set_for_test(&etw_set_cb_symbol, nullptr);
  g_process_context.proc_ready.store(0, std::memory_order_release);
  if (ring == nullptr) return;
  uint32_t write = ring->write_count.load(std::memory_order_acquire);
  for (uint32_t read = ring->read_count.load(std::memory_order_acquire); read != write; ++read) {
    proc_event_free(&ring->slots[proc_ring_slot(ring, read)]);
  }
  os_event_destroy(ring->ready_event);
  ring->~proc_ring();
  std::free(g_ring_block);
  g_ring_block = nullptr;
}

// Starts both counters of an empty ring at `value` (to cross 2^32 soon).
inline void proc_ring_test_start_counters(uint32_t value) {
  proc_ring* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr) return;
  ring->write_count.store(value, std::memory_order_release);
  ring->read_count.store(value, std::memory_order_release);
}

// The ring's capacity (0 when there is no ring).
inline uint32_t proc_ring_test_capacity() {
  proc_ring* ring = g_ring.load(std::memory_order_acquire);
  return ring == nullptr ? 0 : ring->capacity;
}

// Events waiting in the ring (0 when there is no ring).
inline uint32_t proc_ring_test_pending() {
  proc_ring* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr) return 0;
  return ring->write_count.load(std::memory_order_acquire) - ring->read_count.load(std::memory_order_acquire);
}

// The library file etw_proc_enable loads; null restores "mur_etw.2.dll".
inline void etw_proc_enable_use_library(const char* file) { sibling_file_for_test(&etw_set_cb_symbol, file); }
