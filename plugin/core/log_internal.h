// The log limiters' shared state, for log.cpp and its test hooks
// (core/log_testing.h).
#pragma once

#include <atomic>
#include <cstdint>

// Every limiter whose generation differs from this one starts afresh at its
// next line. Any thread; relaxed.
extern std::atomic<uint32_t> log_limit_generation;
