#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/alloc_testing.h"
#include "process/tree_query.h"
#include "services_fixture.h"

namespace services_test {
namespace {

class TreeQueryTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // 400 -> 300 -> 200 -> 100 -> init
    add_process(100, 1);
    add_process(200, 100);
    add_process(300, 200);
    add_process(400, 300);
  }
  void TearDown() override {
    _free_process_info();
    // An armed allocation failure is cleared here as well, because a failed ASSERT can leave a
    // test before its own reset.
    cp_alloc_fail_reset();
    ServicesTest::TearDown();
  }

  // The pids popped until null.
  static std::vector<int32_t> pop_all() {
    std::vector<int32_t> pids;
    while (process_info* info = _pop_process_info()) pids.push_back(info->pid);
    return pids;
  }
};

using Pids = std::vector<int32_t>;

TEST_F(TreeQueryTest, UninitialisedThreadIsNotReady) {
  int32_t retried = 0;
  int32_t once = 0;
  bool nothing_to_pop = false;
  // The calls run on a new thread because it has made no _init_process_info call of its own,
  // whatever ran earlier on the main thread. The results go into plain locals that are read after
  // join, so they need no lock.
  std::thread caller([&] {
    retried = _query_process_info(400, 0);
    once = _query_process_info_once(400, 0);
    nothing_to_pop = _pop_process_info() == nullptr && _pick_process_info(0) == nullptr;
  });
  caller.join();
  EXPECT_EQ(retried, -94);
  EXPECT_EQ(once, -94);
  EXPECT_TRUE(nothing_to_pop);
  // Three lines and 900 ms belong to the retrying query alone: the single attempt returns the same
  // -94 without logging a wait or sleeping.
  EXPECT_EQ(log.count("waiting for proc info update, ret: -94"), 3u);
  EXPECT_EQ(kiv_test_clock_slept_msec(), 900u);
  EXPECT_TRUE(log.contains_at(1, "cap_process_impl", "400 get proc info 3 times fail"));
}

TEST_F(TreeQueryTest, PluginWithoutRingIsNotReady) {
  ASSERT_EQ(_init_process_info(16), 0);
  // The thread has its nodes here, so the cleared ready flag is what makes both queries answer
  // -94.
  g_process_context.proc_ready.store(0);
  EXPECT_EQ(_query_process_info_once(400, 0), -94);
  EXPECT_EQ(_query_process_info(400, 0), -94);
  EXPECT_EQ(kiv_test_clock_slept_msec(), 900u);
}

TEST_F(TreeQueryTest, PidZeroIsRefusedAtOnce) {
  ASSERT_EQ(_init_process_info(16), 0);
  // A refused pid gives -93, which is not retried: the clock stays at 0 and no waiting line is
  // logged, unlike -94 or a failed read.
  EXPECT_EQ(_query_process_info(0, 0), -93);
  EXPECT_EQ(_query_process_info_once(0, 0), -93);
  EXPECT_EQ(kiv_test_clock_slept_msec(), 0u);
  EXPECT_FALSE(log.contains("get proc info 3 times fail"));
  EXPECT_FALSE(log.contains("waiting for proc info update"));
}

TEST_F(TreeQueryTest, ChainOfFourComesInAncestryOrder) {
  ASSERT_EQ(_init_process_info(16), 0);
  ASSERT_EQ(_query_process_info(400, 0), 0);
  EXPECT_EQ(kiv_test_clock_slept_msec(), 0u);

  // Index 0 is the queried process and index 1 its parent. Picking leaves the results in place,
  // which is why the first pop below still returns 400.
  process_info* parent = _pick_process_info(1);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->pid, 300);
  EXPECT_EQ(parent->ppid, 200);
  EXPECT_STREQ(parent->path, image_of(300).c_str());
  // The chain fills indexes 0 to 3 with 400, 300, 200 and 100. Init, the parent of 100, gets no
  // node.
  EXPECT_EQ(_pick_process_info(4), nullptr);

  process_info* first = _pop_process_info();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->pid, 400);
  EXPECT_STREQ(first->cmdline, "cmd 400");
  EXPECT_EQ(first->guid, proc_guid(400, 300));
  EXPECT_EQ(pop_all(), (Pids{300, 200, 100}));
  EXPECT_EQ(_pop_process_info(), nullptr);
}

// Each ancestor is looked up as its own query would look it up, in ancestry
// order, whether the table knows it or not.
TEST_F(TreeQueryTest, AncestorsKnownAndUnknownToTheTableAreEachLookedUpInOrder) {
  // Only 400 and 200 are put in the table, so lookups alternate between a hit and a miss along the
  // chain.
  table_insert(400, 300, "known_400");
  table_insert(200, 100, "known_200");
  ASSERT_EQ(_init_process_info(16), 0);
  log.clear();
  ASSERT_EQ(_query_process_info_once(400, 0), 0);
  EXPECT_EQ(_pick_process_info(0)->pid, 400);
  EXPECT_STREQ(_pick_process_info(0)->app_type, "known_400");
  EXPECT_STREQ(_pick_process_info(1)->path, image_of(300).c_str());
  EXPECT_STREQ(_pick_process_info(2)->app_type, "known_200");
  EXPECT_STREQ(_pick_process_info(3)->path, image_of(100).c_str());
  std::vector<std::string> steps;
  for (const std::string& m : log.messages("cap_process_impl")) {
    // The prefix is 12 characters long, so substr(12, 3) takes the three-digit pid that follows
    // it.
    if (m.rfind("==dump\npid: ", 0) == 0) steps.push_back("dump " + m.substr(12, 3));
    if (m == "query from table failed, start get info") steps.push_back("miss");
  }
  // A miss is dumped once it is read (proc_info_dump, the same line).
  EXPECT_EQ(steps, (std::vector<std::string>{"dump 400", "miss", "dump 300", "dump 200", "miss", "dump 100"}));
}

TEST_F(TreeQueryTest, TooFewNodesFallBackToTheProcessAlone) {
  // The chain of 300 needs three nodes (300, 200, 100) and there are two. The query still
  // succeeds, but with 300 alone and not with a chain cut after two.
  ASSERT_EQ(_init_process_info(2), 0);
  ASSERT_EQ(_query_process_info_once(300, 0), 0);
  EXPECT_TRUE(log.contains_at(3, "cap_process_impl", "tree_relation_get error"));
  EXPECT_EQ(pop_all(), (Pids{300}));
}

TEST_F(TreeQueryTest, DepthOneFillsOneNode) {
  ASSERT_EQ(_init_process_info(16), 0);
  // Depth 1 stops at the process itself, while the depth 0 used elsewhere follows the chain up.
  ASSERT_EQ(_query_process_info_once(400, 1), 0);
  EXPECT_EQ(_pick_process_info(1), nullptr);
  EXPECT_EQ(pop_all(), (Pids{400}));
}

TEST_F(TreeQueryTest, UnreadableAncestorKeepsOnlyItsPid) {
  reader.remove(200);  // gone, but 300 still names it as its parent
  ASSERT_EQ(_init_process_info(16), 0);
  ASSERT_EQ(_query_process_info_once(300, 0), 0);
  process_info* parent = _pick_process_info(1);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->pid, 200);
  EXPECT_STREQ(parent->path, "");
  EXPECT_EQ(_pick_process_info(0)->pid, 300);

  // The table still answers for it.
  table_insert(200, 100);
  // The reader still lacks 200, so the path that now appears comes from the table entry.
  ASSERT_EQ(_query_process_info_once(300, 0), 0);
  parent = _pick_process_info(1);
  ASSERT_NE(parent, nullptr);
  EXPECT_STREQ(parent->path, image_of(200).c_str());
}

// One failed read of a parent, wherever it falls in a tree query (the
// ancestry walks or the read of a record): whatever that query gave, no
// record it leaves in the table lacks its parent, so the next query reads
// again and gets every real parent and guid.
TEST_F(TreeQueryTest, AFailedParentReadIsNotKeptAndTheNextQueryReadsAgain) {
  const int32_t chain[] = {400, 300, 200, 100, 1};
  ASSERT_EQ(_init_process_info(16), 0);
  for (int32_t depth : {0, 1}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    int parent_failures = 0;
    for (int64_t n = 0; n < 200; ++n) {
      kivtest::fresh_context(table_size());  // an empty table and no relations
      reader.fail_once(n);
      _query_process_info_once(400, depth);
      const bool reached = !reader.failure_pending();
      const std::string failed = reader.failed_call();
      reader.fail_reset();
      if (!reached) break;
      if (failed != "get_process_parentid") continue;
      ++parent_failures;
      ASSERT_EQ(_query_process_info_once(400, depth), 0) << "read " << n;
      const int32_t records = depth == 1 ? 1 : 4;
      for (int32_t i = 0; i < records; ++i) {
        const process_info* r = _pick_process_info(i);
        ASSERT_NE(r, nullptr) << "read " << n << ", record " << i;
        EXPECT_EQ(r->pid, chain[i]) << "read " << n;
        EXPECT_EQ(r->ppid, chain[i + 1]) << "read " << n << ", pid " << r->pid;
        EXPECT_EQ(r->guid, proc_guid(chain[i], chain[i + 1])) << "read " << n << ", pid " << r->pid;
      }
      EXPECT_EQ(_pick_process_info(records), nullptr);
    }
    // Depth 1 reads one parent, a tree query those of both walks and each record.
    EXPECT_GE(parent_failures, depth == 1 ? 1 : 8);
  }
}

TEST_F(TreeQueryTest, ProcessThatCannotBeReadFails) {
  ASSERT_EQ(_init_process_info(16), 0);
  EXPECT_EQ(_query_process_info_once(999, 0), -1);
  EXPECT_TRUE(log.contains("tree_info_get error"));
  EXPECT_EQ(_pop_process_info(), nullptr);

  // A failed read (-1) is retried like -94: three waiting lines, 900 ms, then the final failure
  // line.
  EXPECT_EQ(_query_process_info(999, 1), -1);
  EXPECT_EQ(log.count("waiting for proc info update, ret: -1"), 3u);
  EXPECT_TRUE(log.contains_at(1, "cap_process_impl", "999 get proc info 3 times fail"));
  EXPECT_EQ(kiv_test_clock_slept_msec(), 900u);
}

TEST_F(TreeQueryTest, RefusedQueryKeepsEarlierResultsAndNewQueryReplacesThem) {
  ASSERT_EQ(_init_process_info(16), 0);
  ASSERT_EQ(_query_process_info_once(400, 0), 0);
  // The refusal must come before the old results are dropped, so index 3 still holds 100.
  EXPECT_EQ(_query_process_info_once(0, 0), -93);
  ASSERT_NE(_pick_process_info(3), nullptr);
  EXPECT_EQ(_pick_process_info(3)->pid, 100);

  // Half popped, then a new query: only its results remain.
  ASSERT_NE(_pop_process_info(), nullptr);
  // After two pops the old query still holds 200 and 100. Had the new query appended to them,
  // pop_all would return four pids instead of two.
  ASSERT_NE(_pop_process_info(), nullptr);
  ASSERT_EQ(_query_process_info_once(200, 0), 0);
  EXPECT_EQ(pop_all(), (Pids{200, 100}));
}

TEST_F(TreeQueryTest, AfterFreeQueriesFindNoNode) {
  ASSERT_EQ(_init_process_info(16), 0);
  ASSERT_EQ(_query_process_info_once(400, 0), 0);
  _free_process_info();
  EXPECT_EQ(_pop_process_info(), nullptr);
  EXPECT_EQ(_pick_process_info(0), nullptr);
  // After a free the answer is -1, not the -94 of a thread that was never initialised, and the
  // retrying query waits its full 900 ms on it.
  EXPECT_EQ(_query_process_info_once(400, 0), -1);
  EXPECT_EQ(_query_process_info(400, 0), -1);
  EXPECT_EQ(log.count("waiting for proc info update, ret: -1"), 3u);
  EXPECT_EQ(kiv_test_clock_slept_msec(), 900u);
  EXPECT_EQ(_pop_process_info(), nullptr);
}

TEST_F(TreeQueryTest, PickOutsideTheResults) {
  ASSERT_EQ(_init_process_info(16), 0);
  EXPECT_EQ(_pick_process_info(0), nullptr);  // nothing queried yet
  ASSERT_EQ(_query_process_info_once(200, 0), 0);
  EXPECT_EQ(_pick_process_info(-1), nullptr);
  EXPECT_EQ(_pick_process_info(2), nullptr);   // a free node
  EXPECT_EQ(_pick_process_info(16), nullptr);  // past the list
  EXPECT_EQ(_pick_process_info(1)->pid, 100);
}

TEST_F(TreeQueryTest, NodesMadeBeforeAllocationFailureAreUsable) {
  // Two allocations succeed and the third fails. Initialisation reports -1 but keeps the nodes
  // made so far, enough for the two-process chain of 200.
  cp_alloc_fail_after(2);
  EXPECT_EQ(_init_process_info(5), -1);
  cp_alloc_fail_reset();
  EXPECT_TRUE(log.contains_at(1, "cap_process_impl", "malloc tree_node failed"));
  ASSERT_EQ(_query_process_info_once(200, 0), 0);
  EXPECT_EQ(pop_all(), (Pids{200, 100}));
}

TEST_F(TreeQueryTest, MemsetEmptiesARecord) {
  process_info info;
  // Filling the record with 'x' leaves its numbers non-zero and its texts without a terminator, so
  // the checks pass only if the call really clears them.
  std::memset(&info, 'x', sizeof(info));
  _memset_process_info(&info);
  EXPECT_EQ(info.pid, 0);
  EXPECT_EQ(info.guid, 0u);
  EXPECT_STREQ(info.path, "");
  EXPECT_STREQ(info.app_type, "");
  _memset_process_info(nullptr);
}

// The monitor is found in the module registry once and kept for the life of
// the plug-in, so this is the one test that names it.
TEST_F(TreeQueryTest, AgentMonitorAndItsDescendantsAreRefused) {
  kivtest::TempProgramDir dir;
  // The registry walks running processes only: the monitor is this test
  // process, given a made-up family. Its real pid may be any, also one of
  // the fixture's (Wine gives small multiples of 4), so the made-up pids are
  // odd and above Linux's pid limit: no real process on either OS has them.
  constexpr int32_t kChild = 4194305, kGrandchild = 4194307, kOther = 4194309, kOtherChild = 4194311;
  const int32_t monitor = static_cast<int32_t>(kivtest::own_pid());
  // The first entry is a decoy whose name merely begins with the monitor's. A prefix match would
  // take kOther for the monitor, and the last two queries would be refused.
  dir.write_file("var/run/agent_modules", std::to_string(kOther) + " tarn_monitor_x " +
                                              std::to_string(std::time(nullptr)) + "\n" +
                                              kivtest::live_module_line("tarn_monitor"));
  add_process(monitor, 1);
  add_process(kChild, monitor);
  add_process(kGrandchild, kChild);
  add_process(kOther, 1);
  add_process(kOtherChild, kOther);
  ASSERT_EQ(_init_process_info(16), 0);

  for (int32_t pid : {monitor, kChild, kGrandchild}) {
    SCOPED_TRACE(pid);
    log.clear();
    EXPECT_EQ(_query_process_info_once(pid, 0), -1);
    EXPECT_EQ(_query_process_info(pid, 0), -1);
    // One line per query: the retrying form gives up at its first attempt, so this -1 costs no
    // waiting, as the clock check after the loop confirms.
    EXPECT_EQ(log.count(std::to_string(pid) + " is agent process"), 2u);
    EXPECT_EQ(_pop_process_info(), nullptr);
  }
  EXPECT_EQ(kiv_test_clock_slept_msec(), 0u);
  EXPECT_EQ(_query_process_info_once(kOther, 0), 0);
  EXPECT_EQ(_query_process_info_once(kOtherChild, 0), 0);
}

}  // namespace
}  // namespace services_test
