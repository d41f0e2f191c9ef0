// The duplicate window, on the fake clock.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "pipeline/redo_filter.h"
#include "pipeline/redo_filter_testing.h"
#include "pipeline/stages.h"
#include "pipeline_fixture.h"

namespace pipeline_test {
namespace {

// Drives redo_filter over a short process ancestry while the test moves the clock by hand. The
// filter answers 0 to let an event pass and -1 to drop a repeat; it finds repeats through a key
// made from the command lines and stores the time of a passed event in events_hash. When that
// table is full, expired entries are purged, at most once in a while as last_purge records.
// chain() must come before redo_filter, since it builds the records the key is computed from.
constexpr uint64_t kStartMs = 10'000'000;  // uptime second 10000

class RedoTest : public PipelineTest {
 protected:
  // Room for 64 keys, more than a test of this class stores, so the full-table path stays out of
  // the way.
  uint32_t redo_size() const override { return 64; }
  void chain(const std::string& self, const std::string& parent = "parent") {
    // Clears leftovers of an earlier chain, whose command lines would otherwise become part of the
    // new key.
    for (auto& r : event_records) proc_info_reset(&r);
    event(100, 50, "C:\\x\\tool.exe", self);
    records()[1].pid = 50;
    PUT(records()[1].cmdline, parent);
  }
  // Sets an absolute time counted from the start, not a step from the last call, so at(0) after
  // at(100) turns the clock back.
  static void at(uint64_t seconds_after_start) { kiv_test_clock_set_msec(kStartMs + seconds_after_start * 1000); }
  static uint32_t remembered() { return xhash_count(g_process_context.events_hash); }
};

TEST_F(RedoTest, WindowEdges) {
  chain("tool.exe /a");
  ASSERT_EQ(redo_filter(records()), 0);
  at(3599);
  EXPECT_EQ(redo_filter(records()), -1);
  EXPECT_TRUE(log.contains("event upload within 3600, drop it"));
  EXPECT_TRUE(log.contains("cur_time 13599 node_time 10000"));
  EXPECT_EQ(g_process_context.redo_events.get(), 1u);
  // The dropped repeat did not move the window.
  at(3601);
  EXPECT_EQ(redo_filter(records()), 0);
  // ... which now starts again at 3601.
  at(3601 + 3599);
  // Second 7200 is 3599 after the pass at 3601, so it is dropped; second 7201 is 3600 after it and
  // passes.
  EXPECT_EQ(redo_filter(records()), -1);
  at(3601 + 3600);
  EXPECT_EQ(redo_filter(records()), 0);
  // The repeated passes refreshed one entry instead of adding new ones.
  EXPECT_EQ(remembered(), 1u);
}

TEST_F(RedoTest, ExactlyThreeThousandSixHundredSecondsPasses) {
  chain("tool.exe /a");
  ASSERT_EQ(redo_filter(records()), 0);
  at(3600);
  EXPECT_EQ(redo_filter(records()), 0);
}

TEST_F(RedoTest, StoredTimeInTheFutureCountsAsWithinTheWindow) {
  chain("tool.exe /a");
  at(100);
  ASSERT_EQ(redo_filter(records()), 0);
  // The entry says second 10100 and the clock now says 10000, an age of -100, which is treated as
  // less than 3600.
  at(0);
  EXPECT_EQ(redo_filter(records()), -1);
}

TEST_F(RedoTest, KeyCoversTheWholeCommandLinesOfFiveRecords) {
  const std::string base(204, 'a');
  chain(base + "first tail");
  ASSERT_EQ(redo_filter(records()), 0);
  chain(base + "other tail");  // differs only after byte 204
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_EQ(redo_filter(records()), -1);
  // Lines of the longest a record holds that differ in their last byte.
  const std::string longest(sizeof(process_info::cmdline) - 2, 'l');
  chain(longest + "1");
  ASSERT_EQ(redo_filter(records()), 0);
  chain(longest + "2");
  EXPECT_EQ(redo_filter(records()), 0);
  chain(base + "x", std::string(300, 'p') + "1");
  ASSERT_EQ(redo_filter(records()), 0);
  chain(base + "x", std::string(300, 'p') + "2");  // a parent's line, after byte 204
  EXPECT_EQ(redo_filter(records()), 0);
  // The sixth record is outside the key.
  chain("tool.exe /q");
  ASSERT_EQ(redo_filter(records()), 0);
  chain("tool.exe /q");
  for (int i = 2; i <= 5; ++i) {
    records()[i].pid = 10 + i;
    if (i == 5) PUT(records()[i].cmdline, "sixth");
  }
  EXPECT_EQ(redo_filter(records()), -1);
  EXPECT_EQ(g_process_context.redo_events.get(), 2u);
}

// The same command lines from another image, or from an image with other
// content, are another event; started again, it is a repeat of that one.
TEST_F(RedoTest, KeyCoversImagePathsAndMd5sOfFiveRecords) {
  struct change {
    const char* what;
    int record;
    bool md5;  // else the path
    const char* text;
  };
  const change changes[] = {
      {"record 0 path", 0, false, "C:\\y\\tool.exe"},
      {"record 0 md5", 0, true, "0123456789abcdef0123456789abcdef"},
      {"record 1 path", 1, false, "C:\\x\\parent.exe"},
      {"record 1 md5", 1, true, "fedcba9876543210fedcba9876543210"},
      {"record 4 path", 4, false, "C:\\x\\init.exe"},
      {"record 4 md5", 4, true, "00000000000000000000000000000001"},
  };
  uint32_t repeats = 0;
  for (const change& c : changes) {
    SCOPED_TRACE(c.what);
    chain(std::string("tool.exe /") + c.what);
    PUT(records()[0].md5, "ffffffffffffffffffffffffffffffff");
    for (int i = 2; i <= 4; ++i) records()[i].pid = 10 + i;
    ASSERT_EQ(redo_filter(records()), 0);
    ASSERT_EQ(redo_filter(records()), -1);
    process_info& r = records()[c.record];
    if (c.md5) {
      PUT(r.md5, c.text);
    } else {
      PUT(r.path, c.text);
    }
    EXPECT_EQ(redo_filter(records()), 0);
    EXPECT_EQ(redo_filter(records()), -1);
    repeats += 2;
  }
  EXPECT_EQ(g_process_context.redo_events.get(), repeats);
  EXPECT_EQ(remembered(), 2u * (sizeof(changes) / sizeof(changes[0])));
}

// No two different chains give the same key: the texts are kept apart, so
// bytes moved from one field or record into the next make another key.
TEST_F(RedoTest, KeyKeepsFieldsAndRecordsApart) {
  const auto key_of = [&](const char* md5_0, const char* cmd_0, const char* path_1, const char* cmd_1) {
    for (auto& r : event_records) proc_info_reset(&r);
    event(100, 50, "C:\\x\\tool.exe", cmd_0);
    PUT(records()[0].md5, md5_0);
    records()[1].pid = 50;
    PUT(records()[1].path, path_1);
    PUT(records()[1].cmdline, cmd_1);
    redo_key key{};
    EXPECT_EQ(redo_event_key(records(), &key), 0);
    return key;
  };
  struct pair {
    redo_key a, b;
  };
  const pair pairs[] = {
      {key_of("ab", "c", "", ""), key_of("a", "bc", "", "")},            // MD5 into the command line
      {key_of("", "tool a", "", ""), key_of("", "tool ", "a", "")},      // record 0 into record 1
      {key_of("", "tool", "p", ""), key_of("", "tool", "", "p")},        // path into command line
  };
  for (size_t i = 0; i < sizeof(pairs) / sizeof(pairs[0]); ++i) EXPECT_NE(pairs[i].a, pairs[i].b) << "pair " << i;
  // The key does not depend on the pids: a repeat is the same chain again.
  const redo_key first = key_of("", "tool /x", "C:\\p.exe", "p");
  records()[0].pid = 200;
  records()[1].pid = 60;
  redo_key again{};
  ASSERT_EQ(redo_event_key(records(), &again), 0);
  EXPECT_EQ(first, again);
}

// A process whose image could not be read (a short-lived one under load)
// leaves its record empty; every such event is reported, none is
// remembered.
TEST_F(RedoTest, EventWithAnEmptyImagePathIsNeverARepeat) {
  for (const char* cmdline : {"", "tool.exe /a"}) {
    SCOPED_TRACE(cmdline);
    for (auto& r : event_records) proc_info_reset(&r);
    event(100, 50, "", cmdline);
    records()[1].pid = 50;
    PUT(records()[1].cmdline, "parent");
    EXPECT_EQ(redo_filter(records()), 0);
    records()[0].pid = 101;
    EXPECT_EQ(redo_filter(records()), 0);
  }
  EXPECT_EQ(remembered(), 0u);
  EXPECT_EQ(g_process_context.redo_events.get(), 0u);
  // A chain with an empty ancestor path is checked as usual.
  chain("tool.exe /b");
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_EQ(redo_filter(records()), -1);
}

// A 32-bit CRC over the first 204 bytes of each command line, a key an
// attacker can forge: choosing six bytes of an argument gives a malicious
// event the CRC of a benign one that passed.
uint32_t crc_key_of(const std::string& self, const std::string& parent) {
  char text[5 * 204] = {};
  std::memcpy(text, self.data(), std::min<size_t>(self.size(), 204));
  std::memcpy(text + 204, parent.data(), std::min<size_t>(parent.size(), 204));
  return dravek_crc32(text, sizeof(text));
}

// Sets bits 0..5 of the six bytes of `cmd` at `at` (each byte 0x40 | bits,
// never 0) so that crc_key_of gives `want`. CRC is affine over GF(2), so
// the effect of each bit is found by flipping it alone and the bits are
// solved for by elimination.
bool forge_crc(std::string* cmd, size_t at, const std::string& parent, uint32_t want) {
  constexpr int kBits = 36;
  constexpr uint64_t kRhs = uint64_t{1} << 63;  // the right-hand side of each equation
  const auto flip = [&](int k) {
    char& byte = (*cmd)[at + static_cast<size_t>(k / 6)];
    byte = static_cast<char>(byte ^ (1 << (k % 6)));
  };
  for (size_t i = 0; i < 6; ++i) (*cmd)[at + i] = 0x40;
  const uint32_t base = crc_key_of(*cmd, parent);
  // Equation r: the sum of the chosen bits' effects on CRC bit r is bit r
  // of base ^ want.
  uint64_t rows[32] = {};
  for (int r = 0; r < 32; ++r) {
    if (((base ^ want) >> r) & 1u) rows[r] |= kRhs;
  }
  for (int k = 0; k < kBits; ++k) {
    flip(k);
    const uint32_t effect = crc_key_of(*cmd, parent) ^ base;
    flip(k);
    for (int r = 0; r < 32; ++r) {
      if ((effect >> r) & 1u) rows[r] |= uint64_t{1} << k;
    }
  }
  int pivot[32] = {};
  int solved = 0;
  for (int k = 0; k < kBits && solved < 32; ++k) {
    int found = solved;
    while (found < 32 && ((rows[found] >> k) & 1u) == 0) ++found;
    if (found == 32) continue;
    std::swap(rows[solved], rows[found]);
    for (int r = 0; r < 32; ++r) {
      if (r != solved && ((rows[r] >> k) & 1u)) rows[r] ^= rows[solved];
    }
    pivot[solved++] = k;
  }
  for (int r = solved; r < 32; ++r) {
    if (rows[r] & kRhs) return false;
  }
  for (int r = 0; r < solved; ++r) {
    if (rows[r] & kRhs) flip(pivot[r]);
  }
  return crc_key_of(*cmd, parent) == want;
}

TEST_F(RedoTest, ForgedCrcCollisionIsNotARepeat) {
  const std::string benign = "tool.exe --mode=report";
  std::string evil = "tool.exe --drop=XXXXXX";
  ASSERT_TRUE(forge_crc(&evil, evil.size() - 6, "parent", crc_key_of(benign, "parent")));
  ASSERT_NE(evil, benign);
  chain(benign);
  ASSERT_EQ(redo_filter(records()), 0);
  chain(evil);
  EXPECT_EQ(redo_filter(records()), 0) << evil;
  EXPECT_EQ(g_process_context.redo_events.get(), 0u);
}

TEST_F(RedoTest, VipWithoutArgumentsIsExemptAndNotRemembered) {
  vip("tool.exe");
  chain("tool.exe");
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_EQ(remembered(), 0u);
  EXPECT_EQ(g_process_context.vip_list_events.get(), 2u);
  // With an argument it is checked like any other.
  chain("tool.exe -x");
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_EQ(redo_filter(records()), -1);
}

class RedoFullTest : public RedoTest {
 protected:
  uint32_t redo_size() const override { return 3; }
};

TEST_F(RedoFullTest, FullTableWithFreshKeysPurgesNothingAndLetsTheNewKeyPass) {
  for (int i = 0; i < 3; ++i) {
    chain("k" + std::to_string(i));
    ASSERT_EQ(redo_filter(records()), 0);
  }
  at(40);
  chain("fourth");
  log.clear();
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_TRUE(log.contains("redo hash reach max size 3"));
  EXPECT_EQ(remembered(), 3u);
  // The walk found entries just 40 seconds old and removed none, yet its time is noted and holds
  // back the next walk.
  EXPECT_EQ(last_purge, 10'040u);
  at(50);  // ten seconds after the purge: no walk, not remembered, passes
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_EQ(remembered(), 3u);
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_EQ(last_purge, 10'040u);
  EXPECT_EQ(g_process_context.redo_events.get(), 0u);
}

TEST_F(RedoFullTest, PurgeWithinThirtySecondsIsSkipped) {
  for (int i = 0; i < 3; ++i) {
    chain("k" + std::to_string(i));
    ASSERT_EQ(redo_filter(records()), 0);
  }
  // Puts the last purge at second 13590. At 13619 only 29 seconds have gone by and the table stays
  // full; at 13621 it is 31, the three old keys go and "new" is stored.
  redo_last_purge_set_for_test(10'000 + 3590);
  at(3601 + 18);  // keys expired, but the last purge was 29 s ago
  chain("new");
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_EQ(remembered(), 3u);
  at(3601 + 20);  // 31 s after it
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_EQ(remembered(), 1u);
  EXPECT_EQ(last_purge, 10'000u + 3621);
}

TEST_F(RedoFullTest, PurgeKeepsAnEntryOfExactlyTheWindowAndRemovesOlderOnes) {
  chain("old1");
  ASSERT_EQ(redo_filter(records()), 0);
  at(1);
  chain("edge");
  ASSERT_EQ(redo_filter(records()), 0);
  chain("old2");
  // Turned back so that old2 is stored with second 10000, like old1, while edge has 10001.
  at(0);
  ASSERT_EQ(redo_filter(records()), 0);
  at(3601);  // old1 and old2 are 3601 s old, edge exactly 3600
  chain("new");
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_EQ(remembered(), 2u);
  // At an age of exactly 3600 the purge still keeps an entry, but the filter no longer drops its
  // repeat.
  chain("edge");  // still remembered, but expired for the check
  EXPECT_EQ(redo_filter(records()), 0);
}

TEST_F(RedoTest, ZeroSizeNeverRemembers) {
  // With a limit of 0 the empty table already counts as full, so nothing is stored and repeats
  // pass.
  g_process_context.redo_hash_size = 0;
  chain("a");
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_EQ(redo_filter(records()), 0);
  EXPECT_TRUE(log.contains("redo hash reach max size 0"));
  EXPECT_EQ(remembered(), 0u);
}

}  // namespace
}  // namespace pipeline_test
