// A limit on a log line of the stand-ins that an outside cause can repeat
// without end (a flood of clients, a kernel buffer that keeps overflowing):
// the first line is written, then at most one a second on the base
// library's uptime clock, and each written line learns how many of its kind
// were left out since the one before, so nothing goes unaccounted.
//
// line_limit is not locked: a limiter belongs to one thread, or its owner's
// lock guards it; shared_line_limit takes its own lock, for a line that
// several threads write. KIV_LINE_LIMITED writes a line through either,
// starting "(N like this left out) " when N were. Header-only, for the
// stand-in libraries that each link the base library themselves.
#pragma once

#include <stdint.h>

#include "kivbase.h"
#include "stand_in_lock.h"

namespace kiv_stand_in {

class line_limit {
 public:
  // True when a line is to be written now, with *left_out the number left
  // out since the last written one (then reset to 0); false otherwise, the
  // call being counted as left out.
  bool pass(uint64_t* left_out) {
    const uint32_t now = get_uptime_msec();
    if (written_ && now - written_ms_ < kIntervalMs) {
      ++left_out_;
      return false;
    }
    *left_out = left_out_;
    left_out_ = 0;
    written_ms_ = now;
    written_ = true;
    return true;
  }

 private:
  static constexpr uint32_t kIntervalMs = 1000;
  bool written_ = false;    // a line was written
  uint32_t written_ms_ = 0;  // uptime of the last written line
  uint64_t left_out_ = 0;   // lines left out since
};

class shared_line_limit {
 public:
  bool pass(uint64_t* left_out) {
    checked_lock lock(mutex_);
    return limit_.pass(left_out);
  }

 private:
  checked_mutex mutex_;
  line_limit limit_ KIV_GUARDED_BY(mutex_);
};

}  // namespace kiv_stand_in

#define KIV_LINE_LIMITED(limit, level, source, format, ...)                                                  \
  do {                                                                                                      \
    uint64_t kiv_left_out_ = 0;                                                                             \
    if ((limit).pass(&kiv_left_out_)) {                                                                     \
      if (kiv_left_out_ == 0) {                                                                             \
        error_output((level), (source), __LINE__, format __VA_OPT__(, ) __VA_ARGS__);                       \
      } else {                                                                                              \
        error_output((level), (source), __LINE__, "(%llu like this left out) " format,                      \
                     static_cast<unsigned long long>(kiv_left_out_) __VA_OPT__(, ) __VA_ARGS__);            \
      }                                                                                                     \
    }                                                                                                       \
  } while (0)
