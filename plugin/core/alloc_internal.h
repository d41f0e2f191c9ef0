// The allocation helper's failure points, for alloc.cpp and its test hooks
// (core/alloc_testing.h). Any thread; relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>

// -1: never fail. Otherwise the number of allocations still allowed.
extern std::atomic<int64_t> g_alloc_allowed;
// -1: no single failure pending. Otherwise successes left before it.
extern std::atomic<int64_t> g_alloc_fail_once;
// Allocations refused so far, whichever way the failure point was set.
extern std::atomic<int64_t> g_alloc_refused;
