#include "core/log.h"

#include <atomic>

#include "core/log_internal.h"

std::atomic<uint32_t> log_limit_generation{0};

bool log_limit_pass(log_limit* limit, uint32_t* left_out) {
  std::lock_guard<std::mutex> guard(limit->mutex);
  // Read under the lock: a time taken before another caller's line would
  // lie behind it and pass as a wrapped difference.
  const uint32_t now = get_uptime_msec();
  const uint32_t generation = log_limit_generation.load(std::memory_order_relaxed);
  // Unsigned difference: right across the 32-bit wrap of the uptime.
  if (!limit->written || limit->generation != generation ||
      now - limit->last_msec >= kLogLimitIntervalMsec) {
    *left_out = limit->generation == generation ? limit->left_out : 0;
    limit->generation = generation;
    limit->written = true;
    limit->last_msec = now;
    limit->left_out = 0;
    return true;
  }
  ++limit->left_out;
  return false;
}
