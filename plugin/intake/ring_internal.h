// The event ring's own record, for ring.cpp and its test hooks
// (intake/ring_testing.h). Not exported from the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "intake/ring.h"

struct os_event;

constexpr size_t kProcRingLine = 64;

// What the consumer is doing, for the producer to decide whether to wake it.
constexpr uint32_t kRingAwake = 0;
constexpr uint32_t kRingNapping = 1;
constexpr uint32_t kRingWaiting = 2;

// Each counter on its own cache line: the producer writes one, the consumer
// the other, and neither should stall the other by sharing a line.
struct proc_ring {
  alignas(kProcRingLine) std::atomic<uint32_t> write_count;  // advanced only by the producer
  alignas(kProcRingLine) std::atomic<uint32_t> read_count;   // advanced only by the consumer
  std::atomic<uint32_t> asleep;  // kRingAwake, kRingNapping or kRingWaiting (written by the consumer alone)
  bool took_last;                // the consumer's own: its last call took an event
  alignas(kProcRingLine) uint32_t capacity;  // a power of two
  os_event* ready_event;
  proc_event* slots;  // capacity of them, in the same allocation, right after this record
  void* block;        // that allocation (the record is aligned inside it)
};

// The slot of the n-th write or read: n mod capacity.
inline uint32_t proc_ring_slot(const proc_ring* ring, uint32_t n) { return n & (ring->capacity - 1); }
