// initialize_resource's steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/context_testing.h"
#include "startup/resources.h"
#include "startup/resources_testing.h"
#include "fake_runtime.h"
#include "kept_context.h"
#include "pipeline/stage.h"
#include "process/process_table.h"
#include "swapped_calls.h"
#include "test_support.h"

namespace {

using kivtest::fake_runtime;
using kivtest::LogCapture;
using kivtest::TempProgramDir;

// Which step the fake calls fail, and with what.
struct Failure {
  // -1 matches no creation, because the counter it is compared with starts at 0. In the code
  // fields below, 0 likewise means that the step succeeds.
  int table_index = -1;  // n-th table creation (0-based) gives null
  int32_t md5_db = 0;
  int32_t mutex_proc = 0;
  int32_t mutex_md5 = 0;
  int32_t rwlock = 0;
  int32_t keepalive = 0;
  int32_t reg = 0;
  bool pipe_init_null = false;
  int32_t pipe_build = 0;
};

// Shared by all the fakes, as are the counters below. They are plain function pointers without a
// context argument, so a test can reach them through globals alone.
Failure g_fail;
int g_tables_made = 0;
int g_mutex_calls = 0;
std::string g_reg_name;
int32_t g_reg_timeout = 0;
bool g_md5_handle_errors = false;
stream_pipe* g_built = nullptr;
stream_pipe g_stage{};
// The context whose proc_entry the build watches, and whether the entry
// stage was already visible there while the chain was being linked.
process_context* g_watched = nullptr;
bool g_published_during_build = false;

xhash_t* fake_create(xhash_value_free_fn f, void* r) {
  // Both creation fakes advance the same counter, so table_index follows the order of creation
  // whichever of the two functions is used. A failing call still counts.
  if (g_tables_made++ == g_fail.table_index) return nullptr;
  return resource_real_calls().create(f, r);
}
xhash_t* fake_create2(xhash_value_free_fn f, xhash_hash_fn h, xhash_equal_fn e, void* r) {
  if (g_tables_made++ == g_fail.table_index) return nullptr;
  return resource_real_calls().create2(f, h, e, r);
}
int32_t fake_md5_db(sqlite3** slot, bool handle_errors) {
  g_md5_handle_errors = handle_errors;
  *slot = nullptr;
  return g_fail.md5_db;
}
int32_t fake_mutex(th_mutex_t** slot) {
  // The two mutexes come through the same function and are told apart by order: the first call is
  // proc, the next is md5. The counter must therefore be 0 before each run.
  int32_t code = g_mutex_calls++ == 0 ? g_fail.mutex_proc : g_fail.mutex_md5;
  // On failure the slot is left as it was, so a test can tell a failed lock by its null handle.
  return code != 0 ? code : th_mutex_init(slot);
}
int32_t fake_rwlock(th_rwlock_t** slot) { return g_fail.rwlock != 0 ? g_fail.rwlock : th_rwlock_init(slot); }
int32_t fake_keepalive() { return g_fail.keepalive; }
int32_t fake_reg(const char* name, int32_t timeout) {
  g_reg_name = name;
  g_reg_timeout = timeout;
  return g_fail.reg;
}
stream_pipe* fake_pipe_init(const char* name) {
  if (g_fail.pipe_init_null) return nullptr;
  // The one stage object serves all tests, so the old name and links are cleared first. The zeroed
  // last byte also keeps the name terminated, since strncpy copies at most one byte less than the
  // array holds.
  memset(g_stage.name, 0, sizeof(g_stage.name));
  g_stage.next = g_stage.prev = nullptr;
  strncpy(g_stage.name, name, sizeof(g_stage.name) - 1);
  return &g_stage;
}
int32_t fake_pipe_build(stream_pipe* entry) {
  g_built = entry;
  // Looks at the context while initialize_resource is still inside the build call; afterwards the
  // order of storing and building could no longer be seen.
  if (g_watched != nullptr && g_watched->proc_entry.load() != nullptr) g_published_during_build = true;
  return g_fail.pipe_build;
}

const resource_calls kFakeCalls = {fake_create,  fake_create2,   fake_md5_db,    fake_mutex,      fake_rwlock,
                                   fake_keepalive, fake_reg,     fake_pipe_init, fake_pipe_build};

class InitializeResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fail = Failure{};
    g_tables_made = 0;
    g_mutex_calls = 0;
    g_reg_name.clear();
    g_reg_timeout = 0;
    g_built = nullptr;
    g_watched = nullptr;
    g_published_during_build = false;
    fake_runtime().reset();
    kivtest::swap_resources(&kFakeCalls);
  }
  void TearDown() override { kivtest::swap_resources(nullptr); }

  // The cap_process lines in order, for checking the step sequence.
  std::vector<std::string> lines() const { return log_.messages("cap_process"); }

  TempProgramDir dir_;
  LogCapture log_;
  process_context& ctx_ = coretest::kept_context();
};

TEST_F(InitializeResourceTest, AllStepsSucceedInOrderAndArmTheLivenessTimer) {
  g_watched = &ctx_;
  context_ready_reset_for_test();
  EXPECT_EQ(initialize_resource(&ctx_), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "create md5_hash. success.", "create process_info_hash. success.",
                         "create events_hash. success.", "create fork_hash success.", "create balck_list success.",
                         "create white_list success.", "MD5_db_create success. ret: 0",
                         "mutex_init proc success. ret: 0", "mutex_init md5 success. ret: 0",
                         "mutex_init fork success. ret: 0", "load_keepalive_resource success. ret: 0",
                         "reg_module success. ret: 0", "stream_pipe_init success.",
                         "stream_pipe_build success. ret: 0"}));
  for (xhash_t* t : {ctx_.md5_hash, ctx_.process_info_hash, ctx_.events_hash, ctx_.fork_hash, ctx_.black_list,
                     ctx_.white_list}) {
    EXPECT_NE(t, nullptr);
  }
  EXPECT_NE(ctx_.proc_mutex.native(), nullptr);
  EXPECT_NE(ctx_.md5_mutex.native(), nullptr);
  EXPECT_NE(ctx_.fork_rwlock.native(), nullptr);
  EXPECT_TRUE(list_empty(&ctx_.node_list));
  EXPECT_TRUE(g_md5_handle_errors);
  EXPECT_EQ(g_reg_name, "cap_process");
  EXPECT_EQ(g_reg_timeout, 180);
  EXPECT_EQ(ctx_.proc_entry.load(), &g_stage);
  EXPECT_STREQ(g_stage.name, "proc_entry");
  EXPECT_EQ(g_built, &g_stage);
  EXPECT_FALSE(g_published_during_build) << "the IPC thread must not see a chain still being linked";
  // The exports wait for the rest of start-up (cap_work_thread_steps).
  EXPECT_TRUE(resources_usable(&ctx_));
  EXPECT_FALSE(context_ready());
  // First liveness refresh made, 30-second timer pending.
  ASSERT_EQ(fake_runtime().timers.size(), 1u);
  EXPECT_EQ(fake_runtime().timers[0].ms, 30000u);
}

TEST_F(InitializeResourceTest, FailedTableStopsEverythingAfterIt) {
  const char* names[] = {"create md5_hash.", "create process_info_hash.", "create events_hash.",
                         "create fork_hash", "create balck_list", "create white_list"};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(names[i]);
    // The framework calls SetUp once per test, not per round. Without this call g_tables_made
    // would go on from the last round and table_index would hit the wrong table or none.
    SetUp();
    log_.clear();
    // The check on the slots needs those from i on to start out null, so each round asks for a
    // context instead of using ctx_, which SetUp does not change.
    process_context& ctx = coretest::kept_context();
    g_fail.table_index = i;
    EXPECT_EQ(initialize_resource(&ctx), -1);
    std::vector<std::string> got = lines();
    // One success line for each earlier table plus the failure. With i = 2 that is three lines,
    // and md5_hash and process_info_hash are the two tables that exist.
    ASSERT_EQ(got.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(got.back(), std::string(names[i]) + " fail, ACTION_RETURN");
    EXPECT_TRUE(log_.contains_at(1, "cap_process", std::string(names[i]) + " fail, ACTION_RETURN"));
    xhash_t* tables[] = {ctx.md5_hash, ctx.process_info_hash, ctx.events_hash, ctx.fork_hash, ctx.black_list,
                         ctx.white_list};
    for (int j = 0; j < 6; ++j) EXPECT_EQ(tables[j] != nullptr, j < i) << j;
    EXPECT_EQ(ctx.proc_mutex.native(), nullptr);
    EXPECT_EQ(ctx.fork_rwlock.native(), nullptr);
    EXPECT_EQ(ctx.proc_entry.load(), nullptr);
    EXPECT_TRUE(fake_runtime().timers.empty());
  }
}

TEST_F(InitializeResourceTest, DatabaseFailureIsLoggedAndStartUpGoesOn) {
  g_fail.md5_db = 14;
  EXPECT_EQ(initialize_resource(&ctx_), 0);
  // ACTION_NONE marks a step whose failure is logged and then passed over: the 14 appears here but
  // not in the return value, unlike the ACTION_RETURN steps.
  EXPECT_TRUE(log_.contains_at(1, "cap_process", "MD5_db_create fail, ACTION_NONE, ret: 14"));
  EXPECT_NE(ctx_.proc_mutex.native(), nullptr);
  EXPECT_EQ(ctx_.proc_entry.load(), &g_stage);
  EXPECT_EQ(fake_runtime().timers.size(), 1u);
}

struct CodeStepCase {
  const char* name;
  // A pointer to a member lets one loop set a different field of g_fail for each case.
  int32_t Failure::*field;
  bool locks_made;  // the three locks exist when this step fails
};

TEST_F(InitializeResourceTest, FailedCodeStepReturnsItsCode) {
  const CodeStepCase cases[] = {
      {"mutex_init proc", &Failure::mutex_proc, false},    {"mutex_init md5", &Failure::mutex_md5, false},
      {"mutex_init fork", &Failure::rwlock, false},        {"load_keepalive_resource", &Failure::keepalive, true},
      {"reg_module", &Failure::reg, true},                 {"stream_pipe_build", &Failure::pipe_build, true},
  };
  for (const CodeStepCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    log_.clear();
    process_context& ctx = coretest::kept_context();
    g_fail.*c.field = 5;
    EXPECT_EQ(initialize_resource(&ctx), 5);
    std::vector<std::string> got = lines();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), std::string(c.name) + " fail, ACTION_RETURN, ret: 5");
    EXPECT_EQ(ctx.fork_rwlock.native() != nullptr, c.locks_made);
    EXPECT_EQ(resources_usable(&ctx), c.locks_made);
    EXPECT_TRUE(fake_runtime().timers.empty()) << "no liveness timer after a failed step";
    EXPECT_EQ(ctx.proc_entry.load() != nullptr, std::string(c.name) == "stream_pipe_build");
  }
}

TEST_F(InitializeResourceTest, MissingEntryStageReturnsMinusOne) {
  g_fail.pipe_init_null = true;
  // A null stage carries no code of its own, so the result is -1, as for a failed table.
  EXPECT_EQ(initialize_resource(&ctx_), -1);
  EXPECT_EQ(lines().back(), "stream_pipe_init fail, ACTION_RETURN");
  EXPECT_EQ(ctx_.proc_entry.load(), nullptr);
  // Still null from SetUp, which shows that the build was not called without a stage.
  EXPECT_EQ(g_built, nullptr);
  EXPECT_TRUE(fake_runtime().timers.empty());
}

}  // namespace
