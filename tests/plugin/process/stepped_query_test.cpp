// A tree query of another plug-in for a process with fifteen ancestors
// nobody has asked about yet, with its n-th allocation, table allocation or
// system read failing, for every n the query reaches: the query answers or
// fails, the plug-in says what failed, its tables and locks stay whole, and
// the same query afterwards gives the whole tree right.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cap_process_api.h"
#include "core/alloc_testing.h"
#include "core/context.h"
#include "failure_walk.h"
#include "full_tree.h"
#include "kiv_testing.h"
#include "module_resets.h"
#include "plugin_fixture.h"
#include "test_support.h"

namespace {

using kivtest::fail_mode;
using kivtest::failing;
using kivtest::FullTree;
using kivtest::LogCapture;

class SteppedQuery : public ::testing::Test {
 protected:
  void TearDown() override {
    cp_alloc_fail_reset();
    kiv_test_xhash_fail_once(-1);
    world_.reader.fail_reset();
    _free_process_info();
    kiv_test_clock_use_real();
  }

  bool step(failing what, int64_t n) {
    const std::string where = kivtest::failure_point_name(what, n);
    kivtest::fresh_context(512, 1024, 64);
    kiv_test_clock_set_msec(10'000'000);
    kivtest::reset_modules();
    _free_process_info();
    EXPECT_EQ(_init_process_info(FullTree::kTree), 0);
    LogCapture log;
    kivtest::FailurePoint point(what, fail_mode::once, n, &world_.reader);
    const int32_t rc = _query_process_info_once(FullTree::kFirstChild, 0);
    const bool reached = point.finish();
    const std::string failed_read = point.failed_read();
    EXPECT_TRUE(rc == 0 || rc == -1) << where << ": " << rc;
    if (!reached) {
      usual_lines_ = kivtest::trouble_lines(log);
      EXPECT_EQ(rc, 0) << where;
      EXPECT_EQ(world_.query_wrong(FullTree::kFirstChild), "") << where;
      return false;
    }
    const bool silent = point.growth_refused();
    if (!silent && !kivtest::new_trouble_logged(log, usual_lines_)) {
      ADD_FAILURE() << where << " (" << failed_read << "): the failure was not logged";
    }
    // A failed allocation may cost the answer, never its truth (a failed
    // read leaves what it could not read empty).
    if (what != failing::system_read && rc == 0) {
      EXPECT_EQ(world_.query_wrong(FullTree::kFirstChild), "") << where;
    }
    kivtest::expect_context_whole(where);
    EXPECT_EQ(_query_process_info_once(FullTree::kFirstChild, 0), 0) << where;
    // A process whose parent could not be read is kept with ppid 0 (the
    // parent is read at best effort), and answered so from the table.
    const bool ppid_lost = what == failing::system_read && failed_read == "get_process_parentid";
    EXPECT_EQ(world_.query_wrong(FullTree::kFirstChild, !ppid_lost), "") << where << ", the query again";
    EXPECT_EQ(kivtest::context_invariants_broken(), "") << where << ", after the query again";
    return true;
  }

  int64_t walk(failing what, int64_t limit) {
    return kivtest::walk_failure_points([&](int64_t n) { return step(what, n); }, limit, "a query without failures");
  }

  kivtest::QuietLog quiet_;
  FullTree world_;
  std::vector<std::string> usual_lines_;
};

TEST_F(SteppedQuery, EveryFailurePointOfATreeQuery) {
  const int64_t allocations = walk(failing::allocation, 1000);
  const int64_t tables = walk(failing::table_allocation, 1000);
  const int64_t reads = walk(failing::system_read, 1000);
  EXPECT_GT(allocations, FullTree::kTree * 6);
  EXPECT_GT(reads, FullTree::kTree * 5);
  RecordProperty("allocations", static_cast<int>(allocations));
  RecordProperty("table_allocations", static_cast<int>(tables));
  RecordProperty("system_reads", static_cast<int>(reads));
}

}  // namespace
