// The registry of process monitor callbacks.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/stages.h"
#include "pipeline_fixture.h"

namespace pipeline_test {
namespace {

std::vector<std::string> g_runs;
std::string g_seen;  // the arguments of the last call of cb_seen
int32_t cb_a(const char*, uint32_t) { g_runs.push_back("A"); return 1; }
int32_t cb_b(const char*, uint32_t) { g_runs.push_back("B"); return 2; }
int32_t cb_c(const char*, uint32_t) { g_runs.push_back("C"); return 3; }
int32_t cb_seen(const char* path, uint32_t flag) {
  g_seen = std::string(path) + "|" + std::to_string(flag);
  return -7;
}

class MonitorTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    g_runs.clear();
    g_seen.clear();
  }
  static void run() {
    th_mutex_lock(g_process_context.proc_mutex.native());
    run_process_monitor("/bin/x", 0);
    th_mutex_unlock(g_process_context.proc_mutex.native());
  }
};

TEST_F(MonitorTest, NameLengthLimitAndNullName) {
  const std::string ok(31, 'n');
  const std::string too_long(32, 'n');
  EXPECT_EQ(_register_process_monitor(ok.c_str(), 0, cb_a), 0);
  EXPECT_EQ(_register_process_monitor(too_long.c_str(), 0, cb_a), -1);
  EXPECT_TRUE(log.contains_at(0, "cap_process_impl", "[" + too_long + "] is too long"));
  EXPECT_EQ(_delete_process_monitor(too_long.c_str()), -1);
  EXPECT_EQ(log.count("is too long"), 2u);
  EXPECT_EQ(_register_process_monitor(nullptr, 0, cb_a), -1);
  EXPECT_EQ(_delete_process_monitor(nullptr), -1);
  EXPECT_EQ(_delete_process_monitor(ok.c_str()), 0);
}

TEST_F(MonitorTest, TableHoldsThirtyTwoAndTheNextIsRefusedSilently) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(_register_process_monitor(("m" + std::to_string(i)).c_str(), 0, cb_a), 0);
  log.clear();
  EXPECT_EQ(_register_process_monitor("m32", 0, cb_a), -1);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(_delete_process_monitor("m5"), 0);
  EXPECT_EQ(_register_process_monitor("m32", 0, cb_a), 0);
}

TEST_F(MonitorTest, DuplicateIsRefusedAndTheFirstKept) {
  ASSERT_EQ(_register_process_monitor("dup", 0, cb_a), 0);
  EXPECT_EQ(_register_process_monitor("dup", 0, cb_b), -1);
  EXPECT_TRUE(log.contains_at(0, "cap_process_impl", "[dup] has been registered"));
  run();
  EXPECT_EQ(g_runs, (std::vector<std::string>{"A"}));
}

TEST_F(MonitorTest, DeletionKeepsOrderAndFreedNameRegistersLast) {
  ASSERT_EQ(_register_process_monitor("A", 0, cb_a), 0);
  ASSERT_EQ(_register_process_monitor("B", 0, cb_b), 0);
  ASSERT_EQ(_register_process_monitor("C", 0, cb_c), 0);
  EXPECT_EQ(_delete_process_monitor("B"), 0);
  run();
  EXPECT_EQ(g_runs, (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(log.contains("run [C] result[3]"));
  EXPECT_EQ(_delete_process_monitor("B"), -1);
  EXPECT_EQ(_delete_process_monitor("nobody"), -1);
  ASSERT_EQ(_register_process_monitor("B", 0, cb_b), 0);
  g_runs.clear();
  run();
  EXPECT_EQ(g_runs, (std::vector<std::string>{"A", "C", "B"}));
}

// A callback that changes the registry during a run: the next callback in
// the table still has its turn, one deleted meanwhile is not called, one
// registered meanwhile runs for the same process, and the one that made
// the change, registered again, waits for the next process.
int32_t cb_changer(const char*, uint32_t) {
  g_runs.push_back("changer");
  _delete_process_monitor("changer");
  _delete_process_monitor("C");
  _register_process_monitor("C2", 0, cb_c);
  _register_process_monitor("changer", 0, cb_changer);
  return 0;
}

TEST_F(MonitorTest, ChangesDuringARunSkipNobodyAndCallNoDeletedCallback) {
  ASSERT_EQ(_register_process_monitor("changer", 0, cb_changer), 0);
  ASSERT_EQ(_register_process_monitor("B", 0, cb_b), 0);
  ASSERT_EQ(_register_process_monitor("C", 0, cb_c), 0);
  run();
  EXPECT_EQ(g_runs, (std::vector<std::string>{"changer", "B", "C"}));
  EXPECT_TRUE(log.contains("run [C2] result[3]"));
  EXPECT_FALSE(log.contains("run [C] result"));
}

TEST_F(MonitorTest, InactiveAndNullCallbacksNeverRun) {
  ASSERT_EQ(_register_process_monitor("sleeper", 1, cb_a), 0);
  ASSERT_EQ(_register_process_monitor("empty", 0, nullptr), 0);
  ASSERT_EQ(_register_process_monitor("live", 0, cb_b), 0);
  run();
  EXPECT_EQ(g_runs, (std::vector<std::string>{"B"}));
  EXPECT_FALSE(log.contains("run [sleeper]"));
  EXPECT_FALSE(log.contains("run [empty]"));
}

TEST_F(MonitorTest, CallbackGetsPathAndFlagAndItsResultIsLogged) {
  ASSERT_EQ(_register_process_monitor("seen", 0, cb_seen), 0);
  EXPECT_TRUE(log.contains_at(3, "cap_process_impl", "register [seen] callback success"));
  th_mutex_lock(g_process_context.proc_mutex.native());
  run_process_monitor("/usr/bin/tool", 1);
  th_mutex_unlock(g_process_context.proc_mutex.native());
  EXPECT_EQ(g_seen, "/usr/bin/tool|1");
  EXPECT_TRUE(log.contains_at(3, "cap_process_impl", "run [seen] result[-7]"));
}

TEST_F(MonitorTest, DeletingFromAnEmptyTableFails) { EXPECT_EQ(_delete_process_monitor("x"), -1); }

// Callbacks that use the exports themselves, run by the save stage while
// other threads use the same exports. The callbacks count what they see; the
// "intruder" thread takes proc_mutex and notes when a callback is running
// meanwhile, which can only happen when the stage lost its lock.
struct Reentry {
  std::atomic<int> failures{0};
  std::atomic<int> inside{0};
  std::atomic<int> intrusions{0};
  std::atomic<int> self_runs{0}, late_runs{0}, tag_runs{0}, query_runs{0};
};
Reentry* g_re = nullptr;

struct Inside {
  Inside() { g_re->inside.fetch_add(1); }
  ~Inside() { g_re->inside.fetch_sub(1); }
};
void expect_zero(int32_t result) {
  if (result != 0) g_re->failures.fetch_add(1);
}

constexpr int32_t kParent = 50;
int32_t cb_late(const char*, uint32_t);
// Deletes itself and registers "late", which does the same the other way round.
int32_t cb_self(const char*, uint32_t) {
  Inside in;
  g_re->self_runs.fetch_add(1);
  expect_zero(_delete_process_monitor("self_deleting"));
  expect_zero(_register_process_monitor("late", 0, cb_late));
  return 0;
}
int32_t cb_late(const char*, uint32_t) {
  Inside in;
  g_re->late_runs.fetch_add(1);
  expect_zero(_delete_process_monitor("late"));
  expect_zero(_register_process_monitor("self_deleting", 0, cb_self));
  return 0;
}
int32_t cb_tag(const char*, uint32_t) {
  Inside in;
  g_re->tag_runs.fetch_add(1);
  expect_zero(_add_app_type(kParent, "tagged", 6));
  return 0;
}
int32_t cb_query(const char*, uint32_t) {
  Inside in;
  g_re->query_runs.fetch_add(1);
  expect_zero(_init_process_info(16));
  expect_zero(_query_process_info(kParent, 0));
  process_info* info = _pop_process_info();
  if (info == nullptr || info->pid != kParent) g_re->failures.fetch_add(1);
  _free_process_info();
  return 0;
}
int32_t cb_never(const char*, uint32_t) {
  g_re->failures.fetch_add(1);
  return 0;
}

TEST_F(MonitorTest, CallbacksMayCallTheExportsWhileTheStageKeepsItsLock) {
  Reentry re;
  g_re = &re;
  constexpr int kRounds = 200, kCallers = 3;
  reader.add({kParent, 1, "/bin/parent", "parent cmd", "user", "/"});
  {
    process_info parent;
    ASSERT_EQ(_get_process_info(kParent, &parent), 0);
    th_mutex_lock(g_process_context.proc_mutex.native());
    process_table_insert(&parent);
    th_mutex_unlock(g_process_context.proc_mutex.native());
  }
  ASSERT_EQ(_register_process_monitor("self_deleting", 0, cb_self), 0);
  ASSERT_EQ(_register_process_monitor("tagger", 0, cb_tag), 0);
  ASSERT_EQ(_register_process_monitor("querier", 0, cb_query), 0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> others;
  others.emplace_back([&] {
    while (!stop.load()) {
      th_mutex_lock(g_process_context.proc_mutex.native());
      if (re.inside.load() != 0) re.intrusions.fetch_add(1);
      th_mutex_unlock(g_process_context.proc_mutex.native());
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < kCallers; ++t) {
    others.emplace_back([&, t] {
      const std::string name = "caller" + std::to_string(t);
      expect_zero(_init_process_info(16));
      while (!stop.load()) {
        process_info info;
        expect_zero(_get_process_info(kParent, &info));
        expect_zero(_add_app_type(kParent, "tagged", 6));
        expect_zero(_register_process_monitor(name.c_str(), 1, cb_never));
        expect_zero(_query_process_info(kParent, 0));
        expect_zero(_delete_process_monitor(name.c_str()));
      }
      _free_process_info();
    });
  }

  for (int round = 0; round < kRounds; ++round) {
    for (auto& record : event_records) proc_info_reset(&record);
    const int32_t pid = 1000 + round;
    reader.add({pid, kParent, "/bin/child", "child " + std::to_string(round), "user", "/"});
    event(pid, kParent, "/bin/child", "child " + std::to_string(round));
    ASSERT_EQ(tree_pids_get(records()), 0);
    ASSERT_EQ(proc_key_info_get(records()), 0);
    ASSERT_EQ(proc_save_info_build(records()), 0);
    ASSERT_NE(table_node(pid), nullptr);
  }
  stop.store(true);
  for (std::thread& t : others) t.join();

  EXPECT_EQ(re.failures.load(), 0);
  EXPECT_EQ(re.intrusions.load(), 0);
  // One event record runs the callbacks each round. "self_deleting" deletes
  // itself and registers "late", which still runs for the same process and
  // hands back; the name that already had its turn waits for the next
  // process, and the deletion never makes the stage skip the callbacks after it.
  EXPECT_EQ(re.self_runs.load(), kRounds);
  EXPECT_EQ(re.late_runs.load(), kRounds);
  EXPECT_EQ(re.tag_runs.load(), kRounds);
  EXPECT_EQ(re.query_runs.load(), kRounds);
  EXPECT_STREQ(table_node(kParent)->app_type, "tagged");
  g_re = nullptr;
}

}  // namespace
}  // namespace pipeline_test
