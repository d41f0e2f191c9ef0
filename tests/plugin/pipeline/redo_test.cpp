// The duplicate window, on the fake clock.
#include <string>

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

TEST_F(RedoTest, KeyCoversFiveCommandLinesOfTwoHundredFourBytes) {
  const std::string base(204, 'a');
  chain(base + "first tail");
  ASSERT_EQ(redo_filter(records()), 0);
  chain(base + "other tail");  // differs only after byte 204
  EXPECT_EQ(redo_filter(records()), -1);
  // 203 times "a" and then "b": the last byte that still counts differs, so this is a new key.
  chain(base.substr(0, 203) + "b");  // differs at byte 204
  EXPECT_EQ(redo_filter(records()), 0);
  // The own command line matches the first one in its 204 bytes; only the parent's makes this key
  // new.
  chain(base + "x", "other parent");
  EXPECT_EQ(redo_filter(records()), 0);
  // The sixth record is outside the key.
  chain("tool.exe /q");
  ASSERT_EQ(redo_filter(records()), 0);
  chain("tool.exe /q");
  // Records 2 to 4 get a pid but no command line, so the dropped repeat also shows that pids are
  // not in the key.
  for (int i = 2; i <= 5; ++i) {
    records()[i].pid = 10 + i;
    if (i == 5) PUT(records()[i].cmdline, "sixth");
  }
  EXPECT_EQ(redo_filter(records()), -1);
}

TEST_F(RedoTest, EmptyCommandLinesHashAsZeroSlots) {
  chain("tool.exe", "");
  const uint32_t with_empty_parent = redo_event_key(records());
  // The checksum runs over the whole zero-filled buffer, not just the 8 bytes of text, so an empty
  // parent adds only zeros.
  char text[kRedoKeyTextSize] = {};
  std::memcpy(text, "tool.exe", 8);
  EXPECT_EQ(with_empty_parent, dravek_crc32(text, sizeof(text)));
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
