// The plug-in's wall clock in unit tests (os_clock_stub.cpp): the real one,
// run ahead by what a test sets here (0 at start). Put 0 back when done.
#pragma once

#include <cstdint>

namespace kivtest {
// From now on the plug-in's wall clock reads `ns` nanoseconds ahead.
void wall_clock_run_ahead_ns(int64_t ns);
// Runs the wall clock ahead for the life of the object: files a test made
// a moment ago are then older than a second when the MD5 cache stores them.
class WallClockAhead {
 public:
  explicit WallClockAhead(int64_t ns = 2000000000) { wall_clock_run_ahead_ns(ns); }
  ~WallClockAhead() { wall_clock_run_ahead_ns(0); }
  WallClockAhead(const WallClockAhead&) = delete;
  WallClockAhead& operator=(const WallClockAhead&) = delete;
};
}  // namespace kivtest
