// Test hooks of the allocation helper: fail the n-th allocation and step
// the failure point through an operation.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/alloc_internal.h"

// After `n` more successful allocations every further one fails until
// cp_alloc_fail_reset(); n < 0 turns failing off.
inline void cp_alloc_fail_after(int64_t n) { g_alloc_allowed.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

inline void cp_alloc_fail_reset() {
  g_alloc_allowed.store(-1, std::memory_order_relaxed);
  g_alloc_fail_once.store(-1, std::memory_order_relaxed);
}

// Only the allocation after `n` more successful ones fails; the ones after
// it succeed again.
inline void cp_alloc_fail_once(int64_t n) { g_alloc_fail_once.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

// Allocations refused since the program started: a step whose count did
// not move never reached its failure point.
inline int64_t cp_alloc_refused() { return g_alloc_refused.load(std::memory_order_relaxed); }
