// Timers and threads of cl_ev, on the real clock with generous margins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "cl_ev.h"
#include "kivbase.h"
#include "runtime_test_os.h"

namespace {

using namespace std::chrono_literals;

struct firing {
  int count = 0;
  std::thread::id thread;
  uint32_t at = 0;
};

void record(void* arg) {
  auto* f = static_cast<firing*>(arg);
  ++f->count;
  f->thread = std::this_thread::get_id();
  f->at = get_uptime_msec();
}

// Runs loop passes until `done` or the deadline; the callbacks run.
int pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  int ran = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    cl_ev_loop_nowait(1);
    ran += cl_event_loop_once();
    std::this_thread::sleep_for(2ms);
  }
  return ran;
}

TEST(ClEvTimer, RunsOnceAboutOnTimeAndOnlyInALoopPass) {
  firing f;
  const uint32_t armed = get_uptime_msec();
  ASSERT_NE(cl_timer_start(150, record, &f), nullptr);
  EXPECT_EQ(cl_event_loop_once(), 0) << "not due yet";
  // Due but nobody runs a pass: the callback waits.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(f.count, 0);
  EXPECT_EQ(pump_until([&] { return f.count > 0; }, 2s), 1);
  EXPECT_EQ(f.count, 1);
  EXPECT_EQ(f.thread, std::this_thread::get_id());
  EXPECT_GE(f.at - armed, 150u);
  // Fired timers are gone.
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(f.count, 1);
}

TEST(ClEvTimer, FiresNotBeforeItsDelay) {
  firing f;
  const uint32_t armed = get_uptime_msec();
  ASSERT_NE(cl_timer_start(300, record, &f), nullptr);
  pump_until([&] { return f.count > 0; }, 3s);
  ASSERT_EQ(f.count, 1);
  EXPECT_GE(f.at - armed, 300u);
  EXPECT_LT(f.at - armed, 2000u);
}

TEST(ClEvTimer, DueTimersRunInArmingOrderAndPendingOnesStay) {
  static std::vector<int> order;
  order.clear();
  auto push = [](void* arg) { order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg))); };
  ASSERT_NE(cl_timer_start(0, push, reinterpret_cast<void*>(1)), nullptr);
  ASSERT_NE(cl_timer_start(0, push, reinterpret_cast<void*>(2)), nullptr);
  ASSERT_NE(cl_timer_start(60000, push, reinterpret_cast<void*>(3)), nullptr);
  EXPECT_EQ(cl_event_loop_once(), 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(cl_event_loop_once(), 0);
}

// The liveness pattern: the callback arms its successor, which must not run
// in the same pass.
TEST(ClEvTimer, CallbackMayArmTheNextTimer) {
  static int runs = 0;
  runs = 0;
  struct rearm {
    static void cb(void*) {
      if (++runs < 3) {
        ASSERT_NE(cl_timer_start(0, cb, nullptr), nullptr);
      }
    }
  };
  ASSERT_NE(cl_timer_start(0, rearm::cb, nullptr), nullptr);
  EXPECT_EQ(cl_event_loop_once(), 1);
  EXPECT_EQ(cl_event_loop_once(), 1);
  EXPECT_EQ(cl_event_loop_once(), 1);
  EXPECT_EQ(cl_event_loop_once(), 0);
  EXPECT_EQ(runs, 3);
}

TEST(ClEvTimer, ArmedFromAnotherThreadRunsOnTheLoopThread) {
  firing f;
  std::thread([&] { ASSERT_NE(cl_timer_start(10, record, &f), nullptr); }).join();
  pump_until([&] { return f.count > 0; }, 2s);
  EXPECT_EQ(f.count, 1);
  EXPECT_EQ(f.thread, std::this_thread::get_id());
}

TEST(ClEvTimer, RefusesANullCallback) { EXPECT_EQ(cl_timer_start(10, nullptr, nullptr), nullptr); }

TEST(ClEvThread, StartsARealThreadWithItsArgument) {
  struct start {
    std::atomic<int> ran{0};
    std::atomic<bool> other_thread{false};
    std::thread::id creator;
  } s;
  s.creator = std::this_thread::get_id();
  auto fn = [](void* arg) -> void* {
    auto* p = static_cast<start*>(arg);
    p->other_thread = std::this_thread::get_id() != p->creator;
    p->ran = 1;
    return nullptr;
  };
  cl_thread_handle h = nullptr;
  uint32_t id = 0;
  ASSERT_EQ(cl_ev_create_isolated_thread(&h, nullptr, nullptr, fn, &s, 0, &id), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  for (int i = 0; i < 500 && s.ran == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.ran, 1);
  EXPECT_TRUE(s.other_thread);
  EXPECT_EQ(rt::close_thread_handle(h), 0);
}

TEST(ClEvThread, RefusesANullFunctionWithoutAHandle) {
  cl_thread_handle h = reinterpret_cast<cl_thread_handle>(1);
  uint32_t id = 0;
  EXPECT_NE(cl_ev_create_isolated_thread(&h, nullptr, nullptr, nullptr, nullptr, 0, &id), 0);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
