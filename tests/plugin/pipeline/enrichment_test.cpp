// The three enrichment stages and the ancestry walk, against the fake
// reader and parent relations made by real fork messages.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "process/ancestry.h"
#include "pipeline/stages.h"
#include "pipeline_fixture.h"
#include "process/fork.h"
#include "wall_clock_testing.h"

namespace pipeline_test {
namespace {

class EnrichmentTest : public PipelineTest {
 protected:
  void add(int32_t pid, int32_t ppid, const std::string& path = "", const std::string& cmd = "") {
    reader.add({pid, ppid, path.empty() ? "/nonexistent/img" + std::to_string(pid) : path,
                cmd.empty() ? "cmd " + std::to_string(pid) : cmd, "user", "/tmp"});
  }
  std::vector<uint32_t> walk(uint32_t pid, int32_t depth) {
    std::vector<uint32_t> chain(static_cast<size_t>(depth), 0);
    EXPECT_EQ(tree_pids_walk(pid, chain.data(), depth), 0);
    while (!chain.empty() && chain.back() == 0) chain.pop_back();
    return chain;
  }
  static bool link_valid(uint32_t pid) {
    void* value = nullptr;
    if (xhash_search(g_process_context.fork_hash, &pid, sizeof(pid), &value) != 0) return false;
    return fork_link_valid(static_cast<fork_node*>(value));
  }
};

TEST_F(EnrichmentTest, ChainFromSystemStopsBeforeSystemProcessAndRecordsRelations) {
  add(100, 50);
  add(50, 8);
  add(8, 4);
  event(100, 50, "/bin/x", "x");
  ASSERT_EQ(tree_pids_get(records()), 0);
  const int32_t pids[] = {100, 50, 8, 0};
  const int32_t ppids[] = {50, 8, 0, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(records()[i].pid, pids[i]) << i;
    EXPECT_EQ(records()[i].ppid, ppids[i]) << i;
  }
  EXPECT_EQ(log.count("fork hash not correct, get proc info"), 3u);
  EXPECT_EQ(reader.calls("get_process_parentid"), 3);
  // Each system read left a status message behind: the next walk needs none.
  EXPECT_TRUE(link_valid(100));
  EXPECT_TRUE(link_valid(50));
  reader.reset_calls();
  EXPECT_EQ(walk(100, 17), (std::vector<uint32_t>{100, 50, 8}));
  EXPECT_EQ(reader.calls("get_process_parentid"), 0);
}

TEST_F(EnrichmentTest, ValidRelationsAreFollowedWithoutSystemReads) {
  fork_msg_receive(50, 8);
  fork_msg_receive(100, 50);
  // 8's parent is unknown to the relations: the rest comes from the system.
  add(8, 4);
  EXPECT_EQ(walk(100, 17), (std::vector<uint32_t>{100, 50, 8}));
  EXPECT_EQ(reader.calls("get_process_parentid"), 1);
  EXPECT_EQ(log.count("fork hash not correct"), 1u);
}

TEST_F(EnrichmentTest, TwentyAncestorsFillSixteenRecords) {
  for (int32_t i = 0; i < 20; ++i) add(1000 + i, i == 19 ? 4 : 1001 + i);
  event(1000, 1001, "/bin/x", "x");
  ASSERT_EQ(tree_pids_get(records()), 0);
  for (int32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(records()[i].pid, 1000 + i);
    EXPECT_EQ(records()[i].ppid, 1001 + i);
  }
  EXPECT_EQ(log.count("=pid: "), 16u);
  EXPECT_TRUE(log.contains("=pid: 1016, depth: 16"));
  EXPECT_FALSE(log.contains("depth: 17"));
  // The tree queries ask for 16.
  EXPECT_EQ(walk(1000, 16).size(), 16u);
}

TEST_F(EnrichmentTest, RenewedParentBreaksTheLinkAndTheRestIsReadFromTheSystem) {
  fork_msg_receive(50, 8);
  fork_msg_receive(100, 50);
  kiv_test_clock_advance_msec(2000);
  fork_msg_receive(50, 60);  // pid 50 reused by a child of 60
  add(100, 50);
  add(50, 60);
  add(60, 4);
  EXPECT_EQ(walk(100, 17), (std::vector<uint32_t>{100, 50, 60}));
  EXPECT_EQ(log.count("fork hash not correct"), 3u);
  EXPECT_EQ(reader.calls("get_process_parentid"), 3);
  EXPECT_TRUE(log.contains("read status msg,pid:100,ppid:50"));
  EXPECT_TRUE(link_valid(100));
}

TEST_F(EnrichmentTest, EndedProcessEndsTheChainAndTheEventGoesOn) {
  event(100, 50, "/bin/x", "x");
  ASSERT_EQ(tree_pids_get(records()), 0);
  EXPECT_EQ(records()[0].pid, 100);
  EXPECT_EQ(records()[0].ppid, 0);
  EXPECT_EQ(records()[1].pid, 0);
  EXPECT_TRUE(log.contains("fork hash not correct, get proc info"));
  // Nothing was learnt, so nothing is recorded about 100's parent.
  EXPECT_FALSE(log.contains("read status msg"));
}

TEST_F(EnrichmentTest, SystemProcessAndInitStartNoWalk) {
  EXPECT_EQ(walk(4, 17), (std::vector<uint32_t>{4}));
  EXPECT_EQ(walk(1, 17), (std::vector<uint32_t>{1}));
  EXPECT_EQ(reader.total_calls(), 0);
}

// The monitor at each place of the chain; the 17th pid is not checked.
class MonitorPlaceTest : public EnrichmentTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(MonitorPlaceTest, EventOfTheMonitorOrItsDescendantsStops) {
  kivtest::TempProgramDir dir;
  const int32_t place = GetParam();
  // The registry walks running processes only: the monitor is this test
  // process, placed into a made-up chain (pids no system gives out).
  const int32_t monitor = static_cast<int32_t>(kivtest::own_pid());
  auto pid_at = [&](int32_t i) { return i == place ? monitor : 5'000'000 + i; };
  for (int32_t i = 0; i < 20; ++i) add(pid_at(i), i == 19 ? 4 : pid_at(i + 1));
  dir.write_file("var/run/agent_modules", kivtest::live_module_line("tarn_monitor2") +
                                              kivtest::live_module_line("tarn_monitor") +
                                              kivtest::live_module_line("tarn_monito"));
  event(pid_at(0), pid_at(1), "/bin/x", "x");
  const int32_t result = tree_pids_get(records());
  if (place < 16) {
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(log.contains("agent self proc"));
  } else {
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(log.contains("agent self proc"));
  }
  EXPECT_EQ(monitor_pid.load(), static_cast<uint32_t>(monitor));
  EXPECT_TRUE(log.contains("monitor pid: " + std::to_string(monitor)));
}
INSTANTIATE_TEST_SUITE_P(Places, MonitorPlaceTest, ::testing::Values(0, 1, 7, 15, 16));

TEST_F(EnrichmentTest, MonitorNotRunningIsLookedUpAtEveryEventAndOnlyExactNameMatches) {
  kivtest::TempProgramDir dir;
  const uint32_t self = kivtest::own_pid();
  dir.write_file("var/run/agent_modules", kivtest::live_module_line("tarn_monitorX") +
                                              // the exact name, but its process has long ended
                                              std::to_string(self) + " tarn_monitor 1700000000\n");
  // A pid no system gives out: this process's own may be any small one.
  constexpr int32_t kOther = 5'000'001;
  add(kOther, 4);
  event(kOther, 4, "/bin/x", "x");
  EXPECT_EQ(tree_pids_get(records()), 0);
  EXPECT_EQ(tree_pids_get(records()), 0);
  EXPECT_EQ(log.count("monitor pid: 0"), 2u);
  // Found once, kept even when the registry no longer names it.
  dir.write_file("var/run/agent_modules", kivtest::live_module_line("tarn_monitor"));
  EXPECT_EQ(tree_pids_get(records()), 0);
  dir.write_file("var/run/agent_modules", "");
  uint32_t copy = 0;
  monitor_pid_get(&copy);
  EXPECT_EQ(copy, self);
}

// Records: 0 the event, 1 a parent known to the table, 2 a grandparent read
// from the system, 3 an ancestor neither known nor readable.
class SaveTest : public EnrichmentTest {
 protected:
  void SetUp() override {
    EnrichmentTest::SetUp();
    dir_ = std::make_unique<kivtest::TempProgramDir>();
    dir_->write_file("img/child", "child image");
    dir_->write_file("img/grand", "grandparent image");
    child_ = dir_->path("img/child");
    grand_ = dir_->path("img/grand");

    process_info parent;
    proc_info_reset(&parent);
    parent.pid = 50;
    parent.ppid = 8;
    parent.guid = proc_guid(50, 8);
    PUT(parent.path, "/table/parent");
    PUT(parent.cmdline, "parent from table");
    PUT(parent.md5, "0123456789abcdef0123456789abcdef");
    PUT(parent.app_type, "browser");
    th_mutex_lock(g_process_context.proc_mutex.native());
    process_table_insert(&parent);
    th_mutex_unlock(g_process_context.proc_mutex.native());

    add(50, 8, "/system/parent", "parent from system");
    add(8, 3, grand_, "grand cmd");
    fork_msg_receive(8, 3);
    fork_msg_receive(50, 8);
    fork_msg_receive(100, 50);
    event(100, 50, child_, "child cmd");
    _register_process_monitor("watch", 0, &SaveTest::watch);
    calls().clear();
  }
  void TearDown() override {
    dir_.reset();
    EnrichmentTest::TearDown();
  }
  struct Call {
    std::string path;
    uint32_t flag;
  };
  static std::vector<Call>& calls() {
    static std::vector<Call> list;
    return list;
  }
  static int32_t watch(const char* path, uint32_t flag) {
    calls().push_back({path, flag});
    return 7;
  }
  static std::string file_md5(const std::string& path) {
    char md5[33] = {};
    EXPECT_EQ(get_file_md5(path.c_str(), md5, sizeof(md5)), 0);
    return md5;
  }
  std::unique_ptr<kivtest::TempProgramDir> dir_;
  std::string child_, grand_;
  // The images are made a moment before they are hashed: without this each
  // stored MD5 would be hashed again at its next use.
  kivtest::WallClockAhead ahead_;
};

TEST_F(SaveTest, AncestorsComeFromTheTableOrTheSystemAndOnlyReadOnesAreHashedAndWatched) {
  char cached[33];
  ASSERT_EQ(get_md5_info(grand_.c_str(), cached, sizeof(cached), nullptr), 0);  // the grandparent's is known
  ASSERT_EQ(tree_pids_get(records()), 0);
  ASSERT_EQ(proc_key_info_get(records()), 0);
  // The table's parent got only its command line; the grandparent was read.
  EXPECT_STREQ(records()[1].cmdline, "parent from table");
  EXPECT_STREQ(records()[1].path, "");
  EXPECT_STREQ(records()[2].path, grand_.c_str());
  EXPECT_EQ(records()[3].pid, 3);
  EXPECT_STREQ(records()[3].path, "");

  ASSERT_EQ(proc_save_info_build(records()), 0);
  const process_info* r = records();
  EXPECT_EQ(r[0].guid, proc_guid(100, 50));
  EXPECT_EQ(r[0].md5, file_md5(child_));
  EXPECT_STREQ(r[1].path, "/table/parent");
  EXPECT_STREQ(r[1].md5, "0123456789abcdef0123456789abcdef");
  EXPECT_STREQ(r[1].app_type, "browser");
  EXPECT_EQ(r[1].update_time, 10'000u);
  EXPECT_EQ(table_node(50)->update_time, 10'000u);
  EXPECT_EQ(r[2].md5, file_md5(grand_));
  EXPECT_EQ(r[2].guid, proc_guid(8, 3));
  EXPECT_TRUE(log.contains("can not query info, pid 3"));
  EXPECT_STREQ(r[3].md5, "");

  // Saved: the event and the grandparent; not the unreadable ancestor.
  ASSERT_NE(table_node(100), nullptr);
  EXPECT_STREQ(table_node(100)->cmdline, "child cmd");
  ASSERT_NE(table_node(8), nullptr);
  EXPECT_EQ(table_node(3), nullptr);

  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[0].path, child_);
  EXPECT_EQ(calls()[1].path, grand_);
  // The new-file flag is kept for the event: the child's fresh hash set it,
  // and the grandparent, a cache hit, is reported with it set too.
  EXPECT_EQ(calls()[0].flag, 1u);
  EXPECT_EQ(calls()[1].flag, 1u);
  EXPECT_TRUE(log.contains("run [watch] result[7]"));

  // The next event starts with the flag clear: the child is a cache hit now
  // and the grandparent comes from the table, unwatched.
  calls().clear();
  for (auto& record : event_records) proc_info_reset(&record);
  event(100, 50, child_, "child cmd");
  ASSERT_EQ(tree_pids_get(records()), 0);
  ASSERT_EQ(proc_key_info_get(records()), 0);
  ASSERT_EQ(proc_save_info_build(records()), 0);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].path, child_);
  EXPECT_EQ(calls()[0].flag, 0u);
}

TEST_F(SaveTest, EventWithoutPathOrCommandLineIsNotSavedButGoesOn) {
  PUT(records()[0].cmdline, "");
  ASSERT_EQ(tree_pids_get(records()), 0);
  ASSERT_EQ(proc_key_info_get(records()), 0);
  EXPECT_EQ(proc_save_info_build(records()), 0);
  EXPECT_TRUE(log.contains("can not query info, pid 100"));
  EXPECT_EQ(table_node(100), nullptr);
  EXPECT_STREQ(records()[0].md5, "");
  ASSERT_EQ(calls().size(), 1u);  // the grandparent only
}

// An event that gave only the image's name: a file of that name in the
// agent's current directory is not the image, so it gets no MD5.
TEST_F(SaveTest, BareImageNameIsSavedWithoutMd5) {
  dir_->write_file("child", "not the image");
  PUT(records()[0].path, "child");
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_->root());
  EXPECT_EQ(proc_save_info_build(records()), 0);
  std::filesystem::current_path(old_cwd);
  EXPECT_STREQ(records()[0].md5, "");
  ASSERT_NE(table_node(100), nullptr);
  EXPECT_STREQ(table_node(100)->md5, "");
  EXPECT_EQ(xhash_count(g_process_context.md5_hash), 0u);
}

TEST_F(SaveTest, EventWithoutPidStopsAtTheSaveStage) {
  proc_info_reset(&records()[0]);
  EXPECT_EQ(proc_save_info_build(records()), -1);
  EXPECT_TRUE(calls().empty());
}

// A full table whose least recently used node is the event's own parent:
// storing the new process evicts a node, and that must not be the parent
// found a moment before, whose record would then go out empty.
TEST_F(EnrichmentTest, FullTableDoesNotEvictTheParentOfTheEventBeingBuilt) {
  g_process_context.process_hash_size = 2;
  const auto put = [](int32_t pid, int32_t ppid, const char* path, const char* cmd) {
    process_info node;
    proc_info_reset(&node);
    node.pid = pid;
    node.ppid = ppid;
    node.guid = proc_guid(pid, ppid);
    PUT(node.path, path);
    PUT(node.cmdline, cmd);
    PUT(node.user_name, "owner");
    PUT(node.md5, "0123456789abcdef0123456789abcdef");
    th_mutex_lock(g_process_context.proc_mutex.native());
    process_table_insert(&node);
    th_mutex_unlock(g_process_context.proc_mutex.native());
  };
  put(50, 1, "/table/parent", "parent cmd");  // the least recently used
  put(60, 1, "/table/other", "other cmd");
  fork_msg_receive(50, 1);
  fork_msg_receive(100, 50);
  event(100, 50, "/img/child", "child cmd");
  ASSERT_EQ(tree_pids_get(records()), 0);
  ASSERT_EQ(proc_key_info_get(records()), 0);
  ASSERT_EQ(proc_save_info_build(records()), 0);
  EXPECT_STREQ(records()[1].path, "/table/parent");
  EXPECT_STREQ(records()[1].md5, "0123456789abcdef0123456789abcdef");
  EXPECT_STREQ(records()[1].user_name, "owner");
  EXPECT_FALSE(log.contains("can not query info, pid 50"));
  EXPECT_NE(table_node(100), nullptr);  // the new process was stored, in the evicted node
}

}  // namespace
}  // namespace pipeline_test
