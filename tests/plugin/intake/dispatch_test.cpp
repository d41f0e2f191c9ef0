// Event dispatch: record 0 from the event, the fork message, the stale
// table entry and the hand-over to the entry stage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/context.h"
#include "intake/dispatch.h"
#include "kivbase.h"
#include "pipeline/stage.h"
#include "plugin_fixture.h"
#include "process/fork.h"
#include "process/process_table.h"
#include "test_support.h"

namespace {

// Drives child_info_fill and set_data with hand-built process events and checks the records, the
// process table, the fork hash, the counters and the log. Each test turns a texts value into a
// proc_event that borrows its strings, so the texts must outlive the event. The Dispatch fixture
// links two stages by hand and publishes the first one in g_process_context. set_data then runs
// that chain, and the filter of the second stage writes what it sees into the fixture's entry_view
// through g_view. What the tests expect of the table therefore describes the moment the pipeline
// runs, not only the state after set_data returns.
struct texts {
  std::string img = "x.exe";
  std::string img_path = "/usr/bin/x";
  std::string cmd = "x --flag";
  std::string cwd = "/home/u";
  std::string user = "u";
  bool img_null = false, img_path_null = false, cmd_null = false, cwd_null = false, user_null = false;
};

// The pointer leads into the string itself, with no copy made. Changing or destroying the string
// afterwards would leave the event with a stale pointer.
char* text_or_null(std::string& s, bool null) { return null ? nullptr : s.data(); }

proc_event make_event(uint32_t pid, uint32_t ppid, texts& t) {
  proc_event e{};
  e.pid = pid;
  e.ppid = ppid;
  e.img = text_or_null(t.img, t.img_null);
  e.img_path = text_or_null(t.img_path, t.img_path_null);
  e.cmd = text_or_null(t.cmd, t.cmd_null);
  e.cwd = text_or_null(t.cwd, t.cwd_null);
  e.user = text_or_null(t.user, t.user_null);
  e.login_id = 0x3e7;
  e.login_type = 5;
  return e;
}

TEST(ChildInfoFill, TextsAreCopiedWholeOrLeftEmpty) {
  struct row {
    const char* what;
    texts t;
    std::string path, cmdline, cur_path, user_name;
  };
  // Gives each row the default texts with one change applied, so a failing row points at that
  // change alone.
  auto with = [](auto change) {
    texts t;
    change(t);
    return t;
  };
  // Lengths on both sides of each limit: 1024 bytes still fit a path or command line and 1025 do
  // not; for the user name it is 32 and 33. A text over the limit is expected to come out empty,
  // not cut.
  const std::string p1024(1024, 'p'), p1025(1025, 'p'), u32(32, 'u'), u33(33, 'u');
  std::vector<row> rows = {
      {"all fit", texts{}, "/usr/bin/x", "x --flag", "/home/u", "u"},
      {"no image path: bare image name", with([](texts& t) { t.img_path_null = true; }), "x.exe", "x --flag",
       "/home/u", "u"},
      {"image path of 1024 copied", with([&](texts& t) { t.img_path = p1024; }), p1024, "x --flag", "/home/u", "u"},
      {"image path of 1025: empty, image name not tried", with([&](texts& t) { t.img_path = p1025; }), "",
       "x --flag", "/home/u", "u"},
      {"no image path, image name of 1025", with([&](texts& t) {
         t.img_path_null = true;
         t.img = p1025;
       }),
       "", "x --flag", "/home/u", "u"},
      {"both null", with([](texts& t) { t.img_path_null = t.img_null = true; }), "", "x --flag", "/home/u", "u"},
      {"cmd 1024 / cwd 1024", with([&](texts& t) { t.cmd = t.cwd = p1024; }), "/usr/bin/x", p1024, p1024, "u"},
      {"cmd 1025 / cwd 1025", with([&](texts& t) { t.cmd = t.cwd = p1025; }), "/usr/bin/x", "", "", "u"},
      {"user 32", with([&](texts& t) { t.user = u32; }), "/usr/bin/x", "x --flag", "/home/u", u32},
      {"user 33", with([&](texts& t) { t.user = u33; }), "/usr/bin/x", "x --flag", "/home/u", ""},
      {"null cmd, cwd, user", with([](texts& t) { t.cmd_null = t.cwd_null = t.user_null = true; }), "/usr/bin/x",
       "", "", ""},
  };
  // The rows cannot be const, because make_event hands out writable pointers into their texts.
  for (row& r : rows) {
    process_info rec;
    // Fills the record with junk first, so that the zero guid and empty md5 expected below cannot
    // come from memory that happened to be zero.
    std::memset(&rec, 'z', sizeof(rec));
    proc_info_reset(&rec);
    proc_event e = make_event(321, 123, r.t);
    // The result is 0 for the rows with null or too long texts as well: a text left empty is not a
    // failure.
    EXPECT_EQ(child_info_fill(&rec, &e), 0) << r.what;
    EXPECT_EQ(rec.pid, 321) << r.what;
    EXPECT_EQ(rec.ppid, 123) << r.what;
    EXPECT_EQ(rec.login_id, 0x3e7u) << r.what;
    EXPECT_EQ(rec.login_type, 5u) << r.what;
    EXPECT_EQ(std::string(rec.path), r.path) << r.what;
    EXPECT_EQ(std::string(rec.cmdline), r.cmdline) << r.what;
    EXPECT_EQ(std::string(rec.cur_path), r.cur_path) << r.what;
    EXPECT_EQ(std::string(rec.user_name), r.user_name) << r.what;
    EXPECT_EQ(rec.guid, 0u) << r.what;
    EXPECT_EQ(rec.md5[0], '\0') << r.what;
  }
}

// What the entry stage saw of the records and the table when it ran.
struct entry_view {
  int calls = 0;
  void* data = nullptr;
  // Starts true and is only ever cleared by the filter, so one bad ancestor record in any call
  // stays visible to the test.
  bool ancestors_reset = true;
  bool stale_entry_gone = false;
  bool front_node_free = false;
  int32_t result = 0;
  bool save_record0 = false;
};
// A filter receives nothing but the data pointer, so the current test's view has to be reached
// through a global. SetUp sets it and TearDown clears it.
entry_view* g_view = nullptr;

int32_t watching_filter(void* data) {
  entry_view& v = *g_view;
  ++v.calls;
  v.data = data;
  auto* records = static_cast<process_info*>(data);
  // Starts at 1 because record 0 holds the event's own process; the records after it must be blank
  // when the pipeline begins.
  for (int i = 1; i < kEventRecordCount; ++i) {
    const process_info& r = records[i];
    if (r.pid != 0 || r.ppid != 0 || r.guid != 0 || r.path[0] || r.cmdline[0] || r.cur_path[0] || r.user_name[0] ||
        r.md5[0] || r.app_type[0]) {
      v.ancestors_reset = false;
    }
  }
  int32_t pid = records[0].pid;
  v.stale_entry_gone = process_table_find(pid) == nullptr;
  const process_node* front = nullptr;
  process_table_walk_nodes(
      [](const process_node* node, void* first) {
        auto* slot = static_cast<const process_node**>(first);
        // The walk visits every node, but only the first one is kept: once the slot is filled,
        // later nodes leave it alone.
        if (*slot == nullptr) *slot = node;
      },
      &front);
  // A node with pid 0 counts as free. After the only saved entry is deleted, its node is expected
  // at the front of the walk.
  v.front_node_free = front != nullptr && front->pid == 0;
  // Saves only after the checks above, so the view describes the table as dispatch left it. The
  // saved entry then becomes the stale one for the next event with that pid.
  if (v.save_record0) process_table_insert(&records[0]);
  return v.result;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::fresh_context();
    entry_ = stream_pipe_init("proc_entry");
    stage_ = stream_pipe_init("watch");
    stage_->filter = watching_filter;
    // Linked by hand rather than with the real pipeline, so the only filter that runs is the
    // watching one.
    entry_->next = stage_;
    stage_->prev = entry_;
    g_process_context.proc_entry.store(entry_);
    g_view = &view_;
  }
  void TearDown() override {
    // Unpublished before the stages are freed, so the global context never points at released
    // memory.
    g_process_context.proc_entry.store(nullptr);
    g_view = nullptr;
    free(entry_);
    free(stage_);
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on with its failure
  // recorded.
  static void save(int32_t pid) {
    process_info info;
    proc_info_reset(&info);
    info.pid = pid;
    ASSERT_EQ(process_table_insert(&info), 0);
  }
  // The key is the four raw bytes of the pid, and a search result of 0 means found.
  static bool has_fork_entry(uint32_t pid) {
    void* v = nullptr;
    return xhash_search(g_process_context.fork_hash, &pid, sizeof(pid), &v) == 0;
  }
  stream_pipe* entry_ = nullptr;
  stream_pipe* stage_ = nullptr;
  entry_view view_;
  texts t_;
  kivtest::LogCapture log;
};

TEST_F(Dispatch, StaleEntryIsFreedBeforeThePipelineRuns) {
  save(77);
  // Leftovers of an earlier event in the ancestor records.
  for (process_info& r : event_records) {
    // event_records is global and outlives an event. Without a reset these values would reach the
    // filter and turn ancestors_reset false.
    r.pid = 5;
    std::strcpy(r.cmdline, "old");
    std::strcpy(r.app_type, "old");
  }
  proc_event e = make_event(77, 7, t_);
  EXPECT_EQ(set_data(&e), 0);
  ASSERT_EQ(view_.calls, 1);
  EXPECT_EQ(view_.data, &event_records[0]);
  EXPECT_TRUE(view_.ancestors_reset);
  EXPECT_TRUE(view_.stale_entry_gone);
  EXPECT_TRUE(view_.front_node_free);
  EXPECT_EQ(event_records[0].pid, 77);
  EXPECT_STREQ(event_records[0].path, "/usr/bin/x");
  EXPECT_STREQ(event_records[0].app_type, "");

  std::vector<std::string> lines = log.messages();
  // Index of the first log line containing the text, or -1 when there is none.
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  long deleted = at("hash delete pid 77");
  long reported = at("delete pid 77 form hash, the result is 0");
  // Checked before the order is compared, since a missing line gives -1 and would pass as
  // "earlier".
  ASSERT_GE(deleted, 0);
  ASSERT_GE(reported, 0);
  EXPECT_LT(at("receive pid:77"), reported);
  EXPECT_LT(deleted, reported);
  EXPECT_TRUE(has_fork_entry(77));
  // The parent's pid gets a fork entry too, not just the child's.
  EXPECT_TRUE(has_fork_entry(7));
}

TEST_F(Dispatch, PidWithoutEntryOnlyLogsTheDeletion) {
  proc_event e = make_event(78, 7, t_);
  EXPECT_EQ(set_data(&e), 0);
  EXPECT_FALSE(log.contains("hash delete pid"));
  EXPECT_TRUE(log.contains("delete pid 78 form hash, the result is "));
  // Together with the line above: a result is logged and it is not 0, yet set_data still succeeds,
  // as having nothing to delete is normal.
  EXPECT_FALSE(log.contains("delete pid 78 form hash, the result is 0"));
  EXPECT_EQ(view_.calls, 1);
}

TEST_F(Dispatch, SecondEventForThePidRemovesWhatTheFirstSaved) {
  view_.save_record0 = true;
  proc_event e = make_event(90, 1, t_);
  ASSERT_EQ(set_data(&e), 0);
  EXPECT_EQ(process_table_count(), 1u);
  // Drops the first event's lines, so the deletion found below can only belong to the second.
  log.clear();
  // With saving off, the count can fall from 1 to 0 only if dispatch removed the old entry and
  // nothing put it back.
  view_.save_record0 = false;
  ASSERT_EQ(set_data(&e), 0);
  EXPECT_TRUE(log.contains("hash delete pid 90"));
  EXPECT_TRUE(view_.stale_entry_gone);
  EXPECT_EQ(process_table_count(), 0u);
}

TEST_F(Dispatch, NoEntryStageFailsEveryEventButSendsTheForkMessage) {
  g_process_context.proc_entry.store(nullptr);
  proc_event e = make_event(80, 8, t_);
  EXPECT_EQ(set_data(&e), -1);
  // Sent twice to show that the failure repeats for each event; with the third one below, three
  // drops are counted.
  EXPECT_EQ(set_data(&e), -1);
  EXPECT_EQ(log.count("set_data fail, ACTION_RETURN, ret: -1"), 2u);
  EXPECT_TRUE(has_fork_entry(80));
  EXPECT_EQ(view_.calls, 0);

  entry_->receive = nullptr;  // a stage that cannot receive counts as none
  g_process_context.proc_entry.store(entry_);
  EXPECT_EQ(set_data(&e), -1);
  EXPECT_EQ(log.count("set_data fail, ACTION_RETURN, ret: -1"), 3u);
  EXPECT_EQ(g_process_context.intake_drop_events.get(), 3u) << "each event kept out is counted";
}

TEST_F(Dispatch, EntryStageResultIsPassedOn) {
  // An entry stage with a filter of its own stops with the filter's result.
  entry_->filter = watching_filter;
  view_.result = 9;
  proc_event e = make_event(81, 8, t_);
  EXPECT_EQ(set_data(&e), 9);
  EXPECT_TRUE(log.contains("set_data fail, ACTION_RETURN, ret: 9"));
  // One call, although both stages carry the same filter: the entry stage's 9 ended the run before
  // the second stage.
  EXPECT_EQ(view_.calls, 1);

  // The normal entry stage has no filter: 0 whatever the later stages decide.
  entry_->filter = nullptr;
  // view_.result is still 9, but now it comes from the second stage, and set_data does not pass
  // that on.
  EXPECT_EQ(set_data(&e), 0);
  EXPECT_EQ(view_.calls, 2);
  EXPECT_EQ(g_process_context.intake_drop_events.get(), 0u) << "a stage's own stop is the stage's to count";
}

TEST_F(Dispatch, UnusableLockKeepsTheEventOutOfThePipeline) {
  save(82);
  th_mutex_t* lock = g_process_context.proc_mutex.native();
  g_process_context.proc_mutex.native() = nullptr;
  proc_event e = make_event(82, 8, t_);
  int32_t ret = set_data(&e);
  // Put back before anything is checked, so the rest of the test and the teardown have the real
  // lock again.
  g_process_context.proc_mutex.native() = lock;
  EXPECT_EQ(ret, 22);
  EXPECT_TRUE(log.contains("try_mutex_lock_inside_time fail, ACTION_RETURN, ret: 22"));
  EXPECT_EQ(view_.calls, 0);
  EXPECT_EQ(g_process_context.intake_drop_events.get(), 1u);
  EXPECT_TRUE(has_fork_entry(82));
  // The entry saved for pid 82 is still there: without the lock the stale entry is not deleted,
  // while the fork message above has already gone out.
  EXPECT_EQ(process_table_count(), 1u);
}

TEST_F(Dispatch, RecordDumpShowsTheChild) {
  proc_event e = make_event(83, 8, t_);
  ASSERT_EQ(set_data(&e), 0);
  // The dump prints numbers in decimal, so the login id 0x3e7 set by make_event appears as 999.
  EXPECT_TRUE(log.contains_at(3, "cap_process_impl_windows",
                              "==dump child info==\npid: 83\nppid: 8\nlogin_id: 999\nlogin_type: 5\npath: /usr/bin/x\n"
                              "cmd_line: x --flag\ncur_path: /home/u\nuser_name: u\n"));
}

}  // namespace
