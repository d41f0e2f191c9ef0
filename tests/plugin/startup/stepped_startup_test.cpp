// Every allocation of a start-up (the worker thread's steps before its main
// loop: resources, configuration with all four lists, the event ring)
// failed in turn, once and from then on. Each failure is logged, the
// start-up goes on to its end, the tables keep their shape, no lock is held,
// and an event afterwards is uploaded right whenever the ring and the whole
// pipeline exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/alloc_testing.h"
#include "core/context.h"
#include "failure_walk.h"
#include "fake_runtime.h"
#include "full_tree.h"
#include "kiv_testing.h"
#include "module_resets.h"
#include "pipeline/stage.h"
#include "plugin_fixture.h"
#include "process/monitor_testing.h"
#include "startup/entry_internal.h"
#include "test_support.h"

namespace {

using kivtest::fail_mode;
using kivtest::failing;
using kivtest::FullTree;
using kivtest::LogCapture;

constexpr int kStages = 8;  // the entry stage and the seven of the pipeline

// Lists of each kind; the white list lets the tree's new process through,
// the others hold none of the tree's processes.
constexpr const char* kConfig =
    "[system]\nprocess_hash_size=512\nmd5_hash_size=1024\nredo_hash_size=64\n"
    "[black_process]\ncnt=2\nblack_process_0=b0.exe\nblack_process_1=b1.exe\n"
    "[white_process]\ncnt=1\nwhite_process_0=p700\n"
    "[nofilter_process]\ncnt=2\nnofilter_process_0=v0.exe\nnofilter_process_1=v1.exe\n"
    "[cmdline_process]\ncnt=2\ncmdline_process_0=c0 --x\ncmdline_process_1=c1 --y\n";

int chain_length() {
  int n = 0;
  for (const stream_pipe* s = g_process_context.proc_entry.load(); s != nullptr; s = s->next) ++n;
  return n;
}

class SteppedStartup : public ::testing::Test {
 protected:
  void SetUp() override { world_.dir().write_file("config/cap_process_conf.ini", kConfig); }
  void TearDown() override {
    cp_alloc_fail_reset();
    kiv_test_xhash_fail_once(-1);
    blank_context_and_log();
    kiv_test_clock_use_real();
  }
  void blank_context_and_log() {
    kivtest::blank_context();
    kiv_log_reset();  // the plug-in's log file lives in the temporary directory
    std::filesystem::remove(world_.dir().path("var/data/md5_db.db"));
  }

  // A start-up with its n-th allocation failing (the plug-in's own, or a
  // hash table's: the tables of the context and the entries of the two
  // hashed lists), then one event. False once the start-up no longer
  // reached its failure point.
  bool step(failing what, fail_mode mode, int64_t n) {
    const std::string where = kivtest::failure_point_name(what, mode, n);
    blank_context_and_log();
    kivtest::fake_runtime().reset();
    kiv_test_clock_set_msec(10'000'000);
    kivtest::reset_modules();
    FullTree::capture_uploads();

    LogCapture log;
    kivtest::FailurePoint point(what, mode, n);
    cap_work_thread_steps(&g_process_context);
    const bool reached = point.finish();
    // A table that cannot grow keeps its buckets: nothing to report.
    const bool silent = point.growth_refused();
    // Every step ran and logged its outcome.
    EXPECT_TRUE(log.contains("initialize cap_process proc ")) << where;
    if (!reached) {
      usual_lines_ = kivtest::trouble_lines(log);
    } else if (!silent && !kivtest::new_trouble_logged(log, usual_lines_)) {
      ADD_FAILURE() << where << ": the failure was not logged";
    }
    kivtest::expect_context_whole(where);

    const bool whole = chain_length() == kStages && g_process_context.proc_ready.load() == 1;
    EXPECT_TRUE(whole || reached) << where;
    world_.run_event(FullTree::kFirstChild);
    const std::vector<std::string>& uploads = FullTree::uploads();
    // Without one of its stages the pipeline runs the others, linked around
    // the gap, for the rest of the run: an event may then go out without
    // what that stage adds (start-up has said so, and the liveness timer
    // is not armed).
    if (whole) {
      EXPECT_EQ(uploads.size(), 1u) << where << ": with the ring and the whole pipeline the event goes out";
      if (uploads.size() == 1) {
        EXPECT_EQ(world_.message_wrong(uploads[0], FullTree::kFirstChild), "") << where;
      }
    }
    kivtest::expect_context_whole(where + ", after the event");
    return reached;
  }

  int64_t walk(failing what, fail_mode mode, int64_t limit) {
    return kivtest::walk_failure_points([&](int64_t n) { return step(what, mode, n); }, limit,
                                        "a start-up without failures");
  }

  kivtest::QuietLog quiet_;
  FullTree world_;
  std::vector<std::string> usual_lines_;
};

TEST_F(SteppedStartup, EveryAllocationOfAStartUp) {
  const int64_t once = walk(failing::allocation, fail_mode::once, 200);
  const int64_t after = walk(failing::allocation, fail_mode::from_then_on, 200);
  EXPECT_EQ(once, after);
  EXPECT_GE(once, kStages + 4) << "fewer allocations than the stages and the list entries need";
  RecordProperty("allocations", static_cast<int>(once));
}

TEST_F(SteppedStartup, EveryTableAllocationOfAStartUp) {
  const int64_t once = walk(failing::table_allocation, fail_mode::once, 200);
  EXPECT_GE(once, 6 * 2 + 3) << "fewer allocations than the six tables and the hashed lists' entries need";
  RecordProperty("table_allocations", static_cast<int>(once));
}

}  // namespace
