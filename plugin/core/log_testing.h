// Test hooks of the plug-in's logging.
#pragma once

#include <atomic>

#include "core/log_internal.h"

// Every limiter starts afresh at its next line (tests: each starts clean).
inline void log_limits_reset_for_test() { log_limit_generation.fetch_add(1, std::memory_order_relaxed); }
