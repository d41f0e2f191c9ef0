// The ETW stand-in's record queue: records come out in order up to its
// bound; beyond it each new record is lost, and the losses are logged,
// limited, each line saying how many records it stands for.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kiv_testing.h"
#include "record_queue.h"
#include "test_support.h"

namespace {

etw::proc_record record_of(uint32_t pid) {
  etw::proc_record r;
  r.pid = pid;
  r.image_name = "app";
  return r;
}

TEST(RecordQueue, KeepsOrderToItsBoundAndLogsEveryLossLimited) {
  kiv_test_clock_set_msec(1'000'000);
  kivtest::LogCapture log;
  etw::record_queue queue(4);
  for (uint32_t pid = 1; pid <= 4; ++pid) EXPECT_TRUE(queue.push(record_of(pid)));
  constexpr int kLost = 100000;
  for (int i = 0; i < kLost; ++i) {
    EXPECT_FALSE(queue.push(record_of(100)));
    if (i % 4 == 3) kiv_test_clock_advance_msec(1);  // the flood lasts 25 s
  }
  kiv_test_clock_advance_msec(1000);
  EXPECT_FALSE(queue.push(record_of(101)));  // the flood's end gets its line

  std::vector<std::string> lines;
  for (const std::string& m : log.messages("mur_etw")) {
    if (m.find("record queue full, records lost") != std::string::npos) lines.push_back(m);
  }
  kiv_test_clock_use_real();
  ASSERT_FALSE(lines.empty());
  EXPECT_GE(lines.size(), 25u);
  EXPECT_LE(lines.size(), 30u);
  EXPECT_EQ(lines.front(), "record queue full, records lost");
  unsigned long long accounted = 1;
  for (size_t i = 1; i < lines.size(); ++i) {
    unsigned long long lost = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "record queue full, records lost (%llu since the last line)", &lost), 1)
        << lines[i];
    accounted += lost;
  }
  EXPECT_EQ(accounted, static_cast<unsigned long long>(kLost + 1));

  for (uint32_t pid = 1; pid <= 4; ++pid) EXPECT_EQ(queue.pop().pid, pid);
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.push(record_of(5)));
}

}  // namespace
