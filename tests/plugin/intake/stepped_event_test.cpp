// One process-creation event with a full tree (the process and fifteen
// ancestors), from the ETW callback through the ring and the whole pipeline
// to its upload, with its n-th allocation or n-th system read failing, for
// every n the event reaches. After each failure the plug-in has said so,
// its tables keep their shape, no lock is held, and the next event is
// uploaded whole and right.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/alloc_testing.h"
#include "core/context.h"
#include "failure_walk.h"
#include "full_tree.h"
#include "intake/consumer.h"
#include "intake/consumer_testing.h"
#include "kiv_testing.h"
#include "module_resets.h"
#include "pipeline/stage.h"
#include "plugin_fixture.h"
#include "process/monitor_testing.h"
#include "test_support.h"

namespace {

using kivtest::fail_mode;
using kivtest::failing;
using kivtest::FullTree;
using kivtest::LogCapture;

class SteppedEvent : public ::testing::Test {
 protected:
  void TearDown() override {
    cp_alloc_fail_reset();
    world_.reader.fail_reset();
    stop_plugin();
    kiv_test_clock_use_real();
  }

  // The plug-in as start-up leaves it, with nothing learnt yet: new
  // tables, an empty ring, the assembled pipeline.
  void start_plugin() {
    stop_plugin();
    kivtest::fresh_context(512, 1024, 64);
    kiv_test_clock_set_msec(10'000'000);
    kivtest::reset_modules();
    FullTree::capture_uploads();
    ASSERT_EQ(proc_ring_create(&g_process_context), 0);
    entry_ = stream_pipe_init("proc_entry");
    ASSERT_NE(entry_, nullptr);
    ASSERT_EQ(stream_pipe_build(entry_), 0);
    g_process_context.proc_entry.store(entry_);
  }
  void stop_plugin() {
    g_process_context.proc_entry.store(nullptr);
    while (entry_ != nullptr) {
      stream_pipe* next = entry_->next;
      std::free(entry_);
      entry_ = next;
    }
    proc_ring_test_destroy();
  }

  // Fails the n-th allocation or system read of the first event, then runs
  // the next one with nothing failing. False once the first event no
  // longer reached its failure point: the walk is over.
  bool step(failing what, fail_mode mode, int64_t n) {
    const std::string where = kivtest::failure_point_name(what, mode, n);
    start_plugin();
    std::vector<std::string>& uploads = FullTree::uploads();
    LogCapture log;
    kivtest::FailurePoint point(what, mode, n, &world_.reader);
    {
      kivtest::JsonThroughAllocHelper json;
      world_.run_event(FullTree::kFirstChild);
      point.finish();
    }
    const bool reached = point.reached();
    const std::string failed_read = point.failed_read();
    if (!reached) {
      usual_lines_ = kivtest::trouble_lines(log);
      EXPECT_EQ(uploads.size(), 1u) << where;
      if (uploads.size() == 1) {
        EXPECT_EQ(world_.message_wrong(uploads[0], FullTree::kFirstChild), "") << where;
      }
      return false;
    }
    // The logon session is looked up silently: without it the logon
    // fields stay 0, as for a session nobody is logged on to.
    // A table that cannot grow keeps its buckets: nothing to report.
    const bool silent = (what == failing::system_read && failed_read == "get_logon_session_info") ||
                        (what == failing::table_allocation && point.growth_refused());
    if (!silent && !kivtest::new_trouble_logged(log, usual_lines_)) {
      ADD_FAILURE() << where << ": the failure was not logged";
    }
    // A failed allocation may cost the event, never its truth: an event
    // that still goes out carries everything it would have carried.
    if (what != failing::system_read && uploads.size() == 1) {
      EXPECT_EQ(world_.message_wrong(uploads[0], FullTree::kFirstChild), "") << where << ": the event went out wrong";
    }
    kivtest::expect_context_whole(where);

    const size_t before = uploads.size();
    world_.run_event(FullTree::kSecondChild);
    EXPECT_EQ(uploads.size(), before + 1) << where << ": the next event was not uploaded";
    if (uploads.size() == before + 1) {
      EXPECT_EQ(world_.message_wrong(uploads.back(), FullTree::kSecondChild), "") << where;
    }
    EXPECT_EQ(kivtest::context_invariants_broken(), "") << where << ", after the next event";
    return true;
  }

  // Walks n from 0 until the event no longer fails; the number of failure
  // points. A run without failures first learns what the event reports
  // anyway (the database is closed in these tests, and says so).
  int64_t walk(failing what, fail_mode mode, int64_t limit) {
    return kivtest::walk_failure_points([&](int64_t n) { return step(what, mode, n); }, limit,
                                        "a run without failures");
  }

  kivtest::QuietLog quiet_;
  FullTree world_;
  stream_pipe* entry_ = nullptr;
  std::vector<std::string> usual_lines_;
};

TEST_F(SteppedEvent, EveryAllocationOfAnEventWithAFullTree) {
  const int64_t once = walk(failing::allocation, fail_mode::once, 2000);
  const int64_t after = walk(failing::allocation, fail_mode::from_then_on, 2000);
  EXPECT_EQ(once, after);
  EXPECT_GT(once, FullTree::kTree * 6) << "fewer allocations than sixteen saved processes need";
  RecordProperty("allocations", static_cast<int>(once));
}

// The hash tables are the base library's: their entries (process table,
// parent relations, MD5 cache, duplicate window) can fail too.
TEST_F(SteppedEvent, EveryTableAllocationOfAnEventWithAFullTree) {
  const int64_t once = walk(failing::table_allocation, fail_mode::once, 1000);
  EXPECT_GT(once, FullTree::kTree * 2) << "fewer entries than the process table and the relations take";
  RecordProperty("table_allocations", static_cast<int>(once));
}

TEST_F(SteppedEvent, EverySystemReadOfAnEventWithAFullTree) {
  const int64_t once = walk(failing::system_read, fail_mode::once, 1000);
  const int64_t after = walk(failing::system_read, fail_mode::from_then_on, 1000);
  EXPECT_EQ(once, after);
  EXPECT_GT(once, FullTree::kTree * 5) << "fewer reads than fifteen ancestors and the new process need";
  RecordProperty("system_reads", static_cast<int>(once));
}

}  // namespace
