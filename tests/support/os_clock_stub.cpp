// The plug-in's sleep and wall clock in unit tests and benchmarks. The sleep
// is the base library's test clock, so a test that set the clock sees the
// plug-in's sleeps move it instead of waiting. The wall clock is the real
// one, run ahead as far as a test asks (wall_clock_testing.h): the MD5 cache
// hashes again what it stored within the second of a file's last change,
// and a test's files are all made a moment before they are looked up. The
// product library has both through plugin/os.
#include <atomic>
#include <chrono>

#include "kivbase.h"
#include "os/md5_fs.h"
#include "os/os.h"
#include "wall_clock_testing.h"

namespace {
std::atomic<int64_t> g_ahead_ns{0};
}  // namespace

void os_sleep_msec(uint32_t ms) { kiv_sleep_msec(ms); }

int64_t md5_fs_now_ns() {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() + g_ahead_ns.load();
}

namespace kivtest {
void wall_clock_run_ahead_ns(int64_t ns) { g_ahead_ns.store(ns); }
}  // namespace kivtest
