// The per-place limiter of repeated log lines, on the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
void say_at(int level, int n) { CP_LOG_LIMITED(level, SRC_CAP_PROCESS_IMPL, "level place %d", n); }
void stat_failed(const std::string& path) {
  CP_LOG_LIMITED_KEYED(path.c_str(), LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "stat %s failed!", path.c_str());
}

// Each written line stands for itself and the number it says was left out.
uint64_t accounted(const std::vector<std::string>& lines) {
  uint64_t n = 0;
  for (const std::string& m : lines) {
    unsigned left = 0;
    n += 1 + (std::sscanf(m.c_str(), "(%u like this left out)", &left) == 1 ? left : 0);
  }
  return n;
}

int g_wakes = 0;
void count_wake() { ++g_wakes; }

class LogLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    kiv_test_clock_set_msec(7'000'000);
    log_limits_reset_for_test();
  }
  void TearDown() override {
    log_limits_set_wake(nullptr);
    kiv_test_clock_use_real();
  }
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

// A trace line (not written at the default level) spends only the trace
// budget: the failure line after it within the second is written.
TEST_F(LogLimit, EachLevelOfAPlaceHasItsOwnBudget) {
  say_at(LOG_TRACE, 1);
  say_at(LOG_FAILURE, 2);
  say_at(LOG_FAILURE, 3);
  say_at(LOG_ERROR, 4);
  say_at(LOG_TRACE, 5);
  ASSERT_EQ(log.messages(), (std::vector<std::string>{"level place 1", "level place 2", "level place 4"}));
  EXPECT_EQ(log.entries()[1].level, LOG_FAILURE);
  kiv_test_clock_advance_msec(1000);
  log.clear();
  log_limits_flush();  // each level tells its own
  ASSERT_EQ(log.entries().size(), 2u);
  for (const auto& e : log.entries()) {
    EXPECT_EQ(e.message, e.level == LOG_TRACE ? "level place 5" : "level place 3") << e.level;
  }
}

// Lines left out and followed by none are told once their second is over,
// and only once; a flush before that writes nothing.
TEST_F(LogLimit, FlushTellsWhatNoLaterLineTold) {
  log_limits_set_wake(count_wake);
  say(1);
  say(2);
  EXPECT_EQ(g_wakes, 1) << "the first line left out asks for a flush";
  say(3);
  EXPECT_EQ(g_wakes, 1);
  EXPECT_EQ(log_limits_wait_msec(5000), 1000u);
  kiv_test_clock_advance_msec(600);
  EXPECT_EQ(log_limits_wait_msec(5000), 400u);
  EXPECT_EQ(log_limits_wait_msec(100), 100u);
  log_limits_flush();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"busy place 1\n"}));
  kiv_test_clock_advance_msec(400);
  EXPECT_EQ(log_limits_wait_msec(5000), 0u);
  log_limits_flush();
  log_limits_flush();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"busy place 1\n", "(1 like this left out) busy place 3\n"}));
  EXPECT_EQ(log.entries()[1].level, LOG_FAILURE);
  EXPECT_EQ(log_limits_wait_msec(5000), 5000u) << "nothing left to tell";

  // The flushed line spent the second: a line right after it waits its turn.
  say(4);
  kiv_test_clock_advance_msec(1000);
  log_limits_flush();
  EXPECT_EQ(log.messages().back(), "busy place 4\n");
  EXPECT_EQ(accounted(log.messages()), 4u);
}

// Another path's line is written at once, up to kLogLimitKeys paths at a
// time; a flood of ever new paths stays bounded, and every line is told.
TEST_F(LogLimit, KeyedPlaceLimitsEachPathApartWithinABound) {
  stat_failed("/a");
  stat_failed("/b");
  stat_failed("/a");
  stat_failed("/b");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"stat /a failed!", "stat /b failed!"}));

  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i) stat_failed("/flood/" + std::to_string(i));
  // Two more paths get slots of their own, the rest share one budget.
  EXPECT_EQ(log.messages().size(), kLogLimitKeys + 1);
  kiv_test_clock_advance_msec(1000);
  log_limits_flush();
  const std::vector<std::string> lines = log.messages();
  EXPECT_LE(lines.size(), 2 * kLogLimitKeys + 1);
  EXPECT_EQ(accounted(lines), 4u + kFlood);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stat /a failed!"), lines.end());
  // Of the flood, the free slots and the shared budget wrote one each; the
  // rest went to the shared budget, its last told with the count before it.
  const uint32_t shared_left_out = kFlood - (kLogLimitKeys - 2) - 1 - 1;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "(" + std::to_string(shared_left_out) + " like this left out) stat /flood/999 failed!"),
            lines.end());
}

// Whether `s` is well-formed UTF-8 (structure only).
bool whole_characters(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A long line left out is kept cut at a whole character, with a mark,
// wherever the cut falls within a character.
TEST_F(LogLimit, AKeptLineIsCutAtAWholeCharacter) {
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += "\xe2\x82\xac";
  for (size_t pad = 0; pad < 3; ++pad) {
    const std::string path = "/" + std::string(pad, 'p') + euros;
    stat_failed(path);
    stat_failed(path);
    kiv_test_clock_advance_msec(1000);
    log.clear();
    log_limits_flush();
    ASSERT_EQ(log.messages().size(), 1u) << pad;
    const std::string m = log.messages()[0];
    EXPECT_LT(m.size(), kLogLimitTextSize);
    EXPECT_GT(m.size(), kLogLimitTextSize - 4);
    EXPECT_EQ(m.substr(0, 6), "stat /");
    EXPECT_EQ(m.substr(m.size() - 6), " [cut]");
    EXPECT_TRUE(whole_characters(m)) << pad;
    kiv_test_clock_advance_msec(1000);
  }
}

// Threads hammering one place while the worker flushes: every call is
// written or counted in a line written.
TEST_F(LogLimit, ConcurrentCallersAndFlushesAreAllAccountedFor) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 20000;
  std::atomic<bool> done{false};
  std::thread flusher([&done] {
    while (!done.load()) log_limits_flush();
  });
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
  done.store(true);
  flusher.join();
  kiv_test_clock_advance_msec(1000);
  log_limits_flush();  // tells the rest
  std::vector<std::string> lines = log.messages();
  EXPECT_EQ(accounted(lines), static_cast<uint64_t>(kThreads) * kCalls);
  // The clock runs kCalls / 100 * 100 ms, and the last flush one second
  // more: per second at most the line written at once and one telling
  // what was left out, however the threads interleave on a busy machine.
  constexpr size_t kSeconds = kCalls / 100 / 10 + 1;
  EXPECT_LE(lines.size(), 2 * (kSeconds + 1));
}

}  // namespace
