// The per-place limiter of repeated log lines, on the fake clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/log_testing.h"
#include "kiv_testing.h"
#include "test_support.h"

namespace {

void say(int n) { CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "busy place %d\n", n); }
void other_place() { CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "other place"); }

class LogLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    kiv_test_clock_set_msec(7'000'000);
    log_limits_reset_for_test();
  }
  void TearDown() override { kiv_test_clock_use_real(); }
  kivtest::LogCapture log;
};

TEST_F(LogLimit, FirstLineThenOneASecondWithTheNumberLeftOut) {
  say(1);
  say(2);
  say(3);
  other_place();  // each place has its own limiter
  kiv_test_clock_advance_msec(999);
  say(4);
  kiv_test_clock_advance_msec(1);
  say(5);
  kiv_test_clock_advance_msec(5000);
  say(6);  // nothing left out since the last one written
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"busy place 1\n", "other place",
                                                       "(3 like this left out) busy place 5\n", "busy place 6\n"}));
  for (const auto& e : log.entries()) EXPECT_EQ(e.level, 1);
}

TEST_F(LogLimit, CountsAcrossTheUptimeWrap) {
  kiv_test_clock_set_msec(0xFFFFFFFFull - 200);
  say(1);
  kiv_test_clock_advance_msec(500);  // the 32-bit uptime wrapped
  say(2);
  kiv_test_clock_advance_msec(500);
  say(3);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"busy place 1\n", "(1 like this left out) busy place 3\n"}));
}

// Threads hammering one place: every call is either written or counted in
// the next line written.
TEST_F(LogLimit, ConcurrentCallersAreAllAccountedFor) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        say(i);
        if (t == 0 && i % 100 == 0) kiv_test_clock_advance_msec(100);
      }
    });
  }
  for (auto& th : threads) th.join();
  kiv_test_clock_advance_msec(1000);
  say(-1);  // tells the rest
  uint64_t accounted = 0;
  std::vector<std::string> lines = log.messages();
  for (const std::string& m : lines) {
    unsigned left = 0;
    accounted += 1 + (std::sscanf(m.c_str(), "(%u like this left out)", &left) == 1 ? left : 0);
  }
  EXPECT_EQ(accounted, static_cast<uint64_t>(kThreads) * kCalls + 1);
  EXPECT_LT(lines.size(), 30u);
}

}  // namespace
