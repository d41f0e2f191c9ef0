// The test clock: passes through to the real clock until a test sets it;
// from then on uptime is the fake time and kiv_sleep_msec only moves it.
//
// The mode and times are atomics, so any thread may read or move the clock;
// g_hook_mutex guards the sleep hook and is not held while the hook runs.
#include <atomic>
#include <thread>

#include "clock_real.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "shared/stand_in_lock.h"

namespace {

std::atomic<bool> g_fake{false};
std::atomic<uint64_t> g_now{0};
std::atomic<uint64_t> g_slept{0};

kiv_stand_in::checked_mutex g_hook_mutex;
void (*g_hook)(void*, uint32_t) KIV_GUARDED_BY(g_hook_mutex) = nullptr;
void* g_hook_arg KIV_GUARDED_BY(g_hook_mutex) = nullptr;

uint64_t now_msec() { return g_fake.load() ? g_now.load() : kivbase::real_uptime_msec(); }

}  // namespace

KIV_EXTERN_C uint32_t get_uptime_msec(void) { return static_cast<uint32_t>(now_msec()); }

KIV_EXTERN_C uint32_t get_uptime_sec(void) { return static_cast<uint32_t>(now_msec() / 1000u); }

KIV_EXTERN_C void kiv_sleep_msec(uint32_t ms) {
  if (!g_fake.load()) {
    kivbase::real_sleep_msec(ms);
    return;
  }
  g_now.fetch_add(ms);
  g_slept.fetch_add(ms);
  void (*hook)(void*, uint32_t);
  void* arg;
  {
    kiv_stand_in::checked_lock lock(g_hook_mutex);
    hook = g_hook;
    arg = g_hook_arg;
  }
  if (hook != nullptr) hook(arg, ms);
  std::this_thread::yield();
}

KIV_EXTERN_C void kiv_test_clock_set_msec(uint64_t ms) {
  g_now.store(ms);
  g_slept.store(0);
  g_fake.store(true);
}

// In pass-through mode this takes over the clock, starting from the real time.
KIV_EXTERN_C void kiv_test_clock_advance_msec(uint64_t ms) {
  if (!g_fake.load()) {
    g_now.store(kivbase::real_uptime_msec());
    g_slept.store(0);
    g_fake.store(true);
  }
  g_now.fetch_add(ms);
}

KIV_EXTERN_C void kiv_test_clock_use_real(void) { g_fake.store(false); }

KIV_EXTERN_C uint64_t kiv_test_clock_now_msec(void) { return now_msec(); }

KIV_EXTERN_C uint64_t kiv_test_clock_slept_msec(void) { return g_slept.load(); }

KIV_EXTERN_C void kiv_test_clock_on_sleep(void (*hook)(void* arg, uint32_t ms), void* arg) {
  kiv_stand_in::checked_lock lock(g_hook_mutex);
  g_hook = hook;
  g_hook_arg = arg;
}
