// The event ring's own state, for ring.cpp and its test hooks
// (intake/ring_testing.h). Not exported from the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/sibling.h"
#include "intake/ring.h"

struct os_event;

constexpr size_t kProcRingLine = 64;

// Each counter on its own cache line: the producer writes one, the consumer
// the other, and neither should stall the other by sharing a line.
struct proc_ring {
  alignas(kProcRingLine) std::atomic<uint32_t> write_count;  // advanced only by the producer
  alignas(kProcRingLine) std::atomic<uint32_t> read_count;   // advanced only by the consumer
  alignas(kProcRingLine) uint32_t capacity;  // a power of two
  os_event* ready_event;
  proc_event* slots;  // capacity of them, in the same allocation, right after this record
};

// The slot of the n-th write or read: n mod capacity.
inline uint32_t proc_ring_slot(const proc_ring* ring, uint32_t n) { return n & (ring->capacity - 1); }

// The ring once made (null before), and the allocation it lies in (aligned
// inside it).
extern std::atomic<proc_ring*> g_ring;
extern void* g_ring_block;

// The ETW plug-in's etw_set_cb, looked up by etw_proc_enable until found.
extern sibling_symbol etw_set_cb_symbol;
