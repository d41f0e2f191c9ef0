// Parent relations learnt from fork and status messages.
#include <gtest/gtest.h>

#include "core/alloc_testing.h"
#include "core/context.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "plugin_fixture.h"
#include "process/fork.h"
#include "test_support.h"

namespace {

// The key is the raw bytes of the pid, so its type must keep the size used when the entry was
// stored. The result still belongs to the table; null means no entry.
fork_node* entry(uint32_t pid) {
  void* value = nullptr;
  if (xhash_search(g_process_context.fork_hash, &pid, sizeof(pid), &value) != 0) return nullptr;
  return static_cast<fork_node*>(value);
}

class ParentRelations : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::fresh_context();
    // Entries are stamped in whole seconds, so 500,000 ms gives the time 500 that the tests
    // expect.
    kiv_test_clock_set_msec(500'000);
  }
  // The allocation countdown and the test clock live outside the fixture and would otherwise carry
  // over into later tests.
  void TearDown() override {
    cp_alloc_fail_reset();
    kiv_test_clock_use_real();
  }
  static void next_second() { kiv_test_clock_advance_msec(1000); }
  kivtest::LogCapture log;
};

TEST_F(ParentRelations, ForkMessagesChainChildToParent) {
  ASSERT_EQ(fork_msg_receive(100, 50), 0);
  next_second();
  // Pid 100 already has an entry, so it is linked to as it stands: its time remains 500 while the
  // new entry 200 gets 501.
  ASSERT_EQ(fork_msg_receive(200, 100), 0);
  EXPECT_TRUE(log.contains("receive fork msg,pid:200,ppid:100"));
  fork_node* e200 = entry(200);
  fork_node* e100 = entry(100);
  fork_node* e50 = entry(50);
  ASSERT_TRUE(e200 && e100 && e50);
  EXPECT_EQ(e200->parent, e100);
  EXPECT_EQ(e100->parent, e50);
  EXPECT_EQ(e50->parent, nullptr);
  EXPECT_TRUE(fork_link_valid(e200));
  EXPECT_TRUE(fork_link_valid(e100));
  EXPECT_FALSE(fork_link_valid(e50));
  // The parent made for 50 carries the child's link time.
  EXPECT_EQ(e100->parent_time, e50->time);
  EXPECT_EQ(e100->time, 500u);
  EXPECT_EQ(e200->time, 501u);
}

// A link is valid while the parent_time kept in the child equals the parent's time. Pid 200
// recorded 500 for its parent; the new fork of 100 raises that parent's time to 501, so the link
// goes stale although the pointer is unchanged.
TEST_F(ParentRelations, PidReuseInALaterSecondBreaksOlderChildLinks) {
  ASSERT_EQ(fork_msg_receive(100, 50), 0);
  ASSERT_EQ(fork_msg_receive(200, 100), 0);
  next_second();
  ASSERT_EQ(fork_msg_receive(100, 60), 0);
  fork_node* e100 = entry(100);
  EXPECT_EQ(e100->time, 501u);
  EXPECT_EQ(e100->parent, entry(60));
  EXPECT_TRUE(fork_link_valid(e100));
  EXPECT_FALSE(fork_link_valid(entry(200)));
  EXPECT_EQ(entry(200)->parent, e100);  // still points there, but stale
}

TEST_F(ParentRelations, PidReuseWithinTheSameSecondKeepsLinks) {
  ASSERT_EQ(fork_msg_receive(100, 50), 0);
  ASSERT_EQ(fork_msg_receive(200, 100), 0);
  // 500,999 ms is still second 500, so the reused pid gets the same time and the older link goes
  // on matching.
  kiv_test_clock_advance_msec(999);
  ASSERT_EQ(fork_msg_receive(100, 60), 0);
  EXPECT_TRUE(fork_link_valid(entry(200)));
}

TEST_F(ParentRelations, StatusMessageLinksWithoutRenewingTime) {
  ASSERT_EQ(fork_msg_receive(100, 50), 0);
  ASSERT_EQ(fork_msg_receive(200, 100), 0);
  next_second();
  ASSERT_EQ(status_msg_read(300, 100), 0);
  EXPECT_TRUE(log.contains("read status msg,pid:300,ppid:100"));
  EXPECT_EQ(entry(100)->time, 500u);
  EXPECT_EQ(entry(300)->parent, entry(100));
  EXPECT_TRUE(fork_link_valid(entry(300)));
  EXPECT_TRUE(fork_link_valid(entry(200)));

  // A known pid only gets a new parent; its children's links stay valid.
  next_second();
  // Unlike a fork message, a status message leaves the time of a known pid alone. Pid 100 stays at
  // 500 at second 502, which keeps the links of 200 and 300 valid.
  ASSERT_EQ(status_msg_read(100, 70), 0);
  EXPECT_EQ(entry(100)->time, 500u);
  EXPECT_EQ(entry(100)->parent, entry(70));
  EXPECT_TRUE(fork_link_valid(entry(100)));
  EXPECT_TRUE(fork_link_valid(entry(200)));
  EXPECT_TRUE(fork_link_valid(entry(300)));
}

TEST_F(ParentRelations, LinkToAnExistingParentTakesItsTime) {
  ASSERT_EQ(fork_msg_receive(100, 50), 0);
  next_second();
  next_second();
  ASSERT_EQ(fork_msg_receive(200, 100), 0);
  // The link is made at second 502 but takes the parent's own time, 500. Storing the current
  // second would make it stale at once.
  EXPECT_EQ(entry(200)->parent_time, 500u);
  EXPECT_EQ(entry(100)->time, 500u);
}

TEST_F(ParentRelations, ZeroPidsNeverMakeValidLinks) {
  ASSERT_EQ(fork_msg_receive(8, 0), 0);
  EXPECT_FALSE(fork_link_valid(entry(8)));
  EXPECT_FALSE(fork_link_valid(nullptr));
}

TEST_F(ParentRelations, ProcessIsNeverItsOwnParent) {
  // The message is accepted, but makes a single entry with no parent, so walking up the parents
  // cannot loop on it.
  ASSERT_EQ(fork_msg_receive(9, 9), 0);
  EXPECT_EQ(entry(9)->parent, nullptr);
  EXPECT_FALSE(fork_link_valid(entry(9)));
  EXPECT_EQ(xhash_count(g_process_context.fork_hash), 1u);
}

TEST_F(ParentRelations, TableIsClearedWhenItReachesTheLimit) {
  g_process_context.fork_hash_max = 5;
  ASSERT_EQ(fork_msg_receive(1, 2), 0);
  ASSERT_EQ(fork_msg_receive(3, 4), 0);
  EXPECT_EQ(xhash_count(g_process_context.fork_hash), 4u);
  // Parent 4 is known, so only 5 is added. That brings the count to the limit of 5 and the whole
  // table is emptied, the new entry included, yet the call returns 0. Entry pointers taken earlier
  // must not be used after this.
  ASSERT_EQ(status_msg_read(5, 4), 0);  // the fifth entry
  EXPECT_EQ(xhash_count(g_process_context.fork_hash), 0u);
  EXPECT_EQ(entry(5), nullptr);
  ASSERT_EQ(fork_msg_receive(6, 7), 0);
  EXPECT_EQ(xhash_count(g_process_context.fork_hash), 2u);
  EXPECT_TRUE(fork_link_valid(entry(6)));
}

TEST_F(ParentRelations, AllocationFailuresKeepWhatWasWritten) {
  cp_alloc_fail_after(0);
  EXPECT_EQ(fork_msg_receive(100, 50), -1);
  EXPECT_EQ(xhash_count(g_process_context.fork_hash), 0u);
  // One allocation succeeds and the next fails: the entry for 100 stays without a parent, and the
  // repeated message below completes the link.
  cp_alloc_fail_after(1);
  EXPECT_EQ(fork_msg_receive(100, 50), -1);
  cp_alloc_fail_reset();
  EXPECT_TRUE(log.contains_at(1, "cap_process_impl", "malloc failed"));
  ASSERT_NE(entry(100), nullptr);
  EXPECT_EQ(entry(50), nullptr);
  EXPECT_FALSE(fork_link_valid(entry(100)));

  ASSERT_EQ(fork_msg_receive(100, 50), 0);
  EXPECT_TRUE(fork_link_valid(entry(100)));
}

TEST_F(ParentRelations, UnusableLockChangesNothing) {
  th_rwlock_t* lock = g_process_context.fork_rwlock.native();
  // native() gives a reference, so the test can take the lock away and put it back. It must be
  // restored before the context is used again. Each of the two calls fails and logs once, hence
  // the count of 2.
  g_process_context.fork_rwlock.native() = nullptr;
  EXPECT_EQ(fork_msg_receive(100, 50), -1);
  EXPECT_EQ(status_msg_read(100, 50), -1);
  g_process_context.fork_rwlock.native() = lock;
  EXPECT_EQ(log.count("try lock fork wr fail"), 2u);
  EXPECT_EQ(xhash_count(g_process_context.fork_hash), 0u);
}

}  // namespace
