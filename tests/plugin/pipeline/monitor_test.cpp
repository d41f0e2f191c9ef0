// The registry of process monitor callbacks.
#include <string>
#include <vector>

#include "pipeline_fixture.h"

namespace pipeline_test {
namespace {

// Registers, deletes and runs process monitors with callbacks that append a letter to g_runs, so
// which monitors ran, and in what order, can be compared as one list. The register and delete
// calls answer 0 on success and -1 on refusal, and the log tells the causes of refusal apart.
// g_runs and g_seen are globals that outlive a test, so SetUp clears them before the test body
// starts.
std::vector<std::string> g_runs;
std::string g_seen;  // the arguments of the last call of cb_seen
int32_t cb_a(const char*, uint32_t) { g_runs.push_back("A"); return 1; }
int32_t cb_b(const char*, uint32_t) { g_runs.push_back("B"); return 2; }
int32_t cb_c(const char*, uint32_t) { g_runs.push_back("C"); return 3; }
int32_t cb_seen(const char* path, uint32_t flag) {
  // Joins both arguments into one string, so a single comparison such as "/usr/bin/tool|1" checks
  // them together.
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
  // Holds proc_mutex around the run, while the register and delete calls in these tests are made
  // without it.
  static void run() {
    th_mutex_lock(g_process_context.proc_mutex);
    run_process_monitor("/bin/x", 0);
    th_mutex_unlock(g_process_context.proc_mutex);
  }
};

TEST_F(MonitorTest, NameLengthLimitAndNullName) {
  const std::string ok(31, 'n');
  const std::string too_long(32, 'n');
  EXPECT_EQ(_register_process_monitor(ok.c_str(), 0, cb_a), 0);
  EXPECT_EQ(_register_process_monitor(too_long.c_str(), 0, cb_a), -1);
  EXPECT_TRUE(log.contains_at(0, "cap_process_impl", "[" + too_long + "] is too long"));
  EXPECT_EQ(_delete_process_monitor(too_long.c_str()), -1);
  // Two lines, because registration and deletion both check the length before anything else can
  // refuse the name.
  EXPECT_EQ(log.count("is too long"), 2u);
  EXPECT_EQ(_register_process_monitor(nullptr, 0, cb_a), -1);
  EXPECT_EQ(_delete_process_monitor(nullptr), -1);
  EXPECT_EQ(_delete_process_monitor(ok.c_str()), 0);
}

TEST_F(MonitorTest, TableHoldsThirtyTwoAndTheNextIsRefusedSilently) {
  for (int i = 0; i < 32; ++i) ASSERT_EQ(_register_process_monitor(("m" + std::to_string(i)).c_str(), 0, cb_a), 0);
  // Drops the lines of the 32 successful registrations, so the empty log below speaks only for the
  // refused one.
  log.clear();
  EXPECT_EQ(_register_process_monitor("m32", 0, cb_a), -1);
  EXPECT_TRUE(log.entries().empty());
  // Frees one place, taking the table from 32 entries to 31, and the name refused above then fits.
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
  // B does not return to its old place between A and C: it is appended, which gives A, C, B.
  ASSERT_EQ(_register_process_monitor("B", 0, cb_b), 0);
  g_runs.clear();
  run();
  EXPECT_EQ(g_runs, (std::vector<std::string>{"A", "C", "B"}));
}

TEST_F(MonitorTest, InactiveAndNullCallbacksNeverRun) {
  // The second argument decides whether a monitor runs: 0 is active, 1 is registered but skipped.
  // A null callback is also accepted here and skipped at run time.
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
  th_mutex_lock(g_process_context.proc_mutex);
  run_process_monitor("/usr/bin/tool", 1);
  th_mutex_unlock(g_process_context.proc_mutex);
  EXPECT_EQ(g_seen, "/usr/bin/tool|1");
  EXPECT_TRUE(log.contains_at(3, "cap_process_impl", "run [seen] result[-7]"));
}

TEST_F(MonitorTest, DeletingFromAnEmptyTableFails) { EXPECT_EQ(_delete_process_monitor("x"), -1); }

}  // namespace
}  // namespace pipeline_test
