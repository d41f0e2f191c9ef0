// Test hooks of an event ring. Call them only while neither its producer
// nor its consumer runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "intake/ring_internal.h"
#include "os/os.h"

// Frees the ring, with the texts of every event still in it.
inline void ring_test_free(proc_ring* ring) {
  if (ring == nullptr) return;
  uint32_t write = ring->write_count.load(std::memory_order_acquire);
  for (uint32_t read = ring->read_count.load(std::memory_order_acquire); read != write; ++read) {
    proc_event_free(&ring->slots[proc_ring_slot(ring, read)]);
  }
  os_event_destroy(ring->ready_event);
  void* block = ring->block;
  ring->~proc_ring();
  std::free(block);
}

// Starts both counters of an empty ring at `value` (to cross 2^32 soon).
inline void ring_test_start_counters(proc_ring* ring, uint32_t value) {
  ring->write_count.store(value, std::memory_order_release);
  ring->read_count.store(value, std::memory_order_release);
}

// Events waiting in the ring.
inline uint32_t ring_test_pending(const proc_ring* ring) {
  return ring->write_count.load(std::memory_order_acquire) - ring->read_count.load(std::memory_order_acquire);
}
