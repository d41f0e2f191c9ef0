// Other plug-ins may call the exports as soon as the init export has
// returned, while the worker thread is still starting: here threads query
// the process tree for the whole of a start-up. Nothing
// the exports read may be written once the context says it is ready; under
// ThreadSanitizer (the linux-tsan preset) such a write is reported as a
// race. Before the context is ready every call fails cleanly, and once the
// start-up is done every query answers with the whole chain.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cap_process_api.h"
#include "core/context.h"
#include "fake_reader.h"
#include "fake_runtime.h"
#include "intake/consumer_testing.h"
#include "kiv_testing.h"
#include "plugin_fixture.h"
#include "process/processes.h"
#include "startup/entry_internal.h"
#include "test_support.h"

namespace {

constexpr int kCallers = 4;
constexpr int kAnswersAfterStartUp = 20;  // per caller, once the start-up has returned
constexpr int kCallLimit = 100'000;       // calls after the start-up before a caller gives up (and fails)

struct caller_result {
  int before_ready_failures = 0;  // calls that failed cleanly (-94 or -1)
  int undefined = 0;              // results no export gives
  int answers_after = 0;          // whole chains once the start-up had returned
  bool chain_wrong = false;
};

class StartUpWithExports : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::blank_context();
    kivtest::fake_runtime().reset();
    // 400 -> 300 -> 200 -> 100 -> init
    for (int32_t pid : {100, 200, 300, 400}) {
      reader_.add({pid, pid == 100 ? 1 : pid - 100, "/opt/image_" + std::to_string(pid), "cmd " + std::to_string(pid),
                   "user", "/"});
    }
  }
  void TearDown() override {
    kivtest::blank_context();
    kiv_log_reset();  // the plug-in's log file lives in the temporary directory
  }

  kivtest::TempProgramDir dir_;
  kivtest::FakeReader reader_;
};

TEST_F(StartUpWithExports, ExportsCalledDuringStartUpSeeOnlyAWholeContext) {
  // Relaxed on purpose: the callers must learn of the end of the start-up
  // without synchronising with it, as other plug-ins do.
  std::atomic<bool> started{false};
  std::vector<caller_result> results(kCallers);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      caller_result& r = results[static_cast<size_t>(t)];
      if (_init_process_info(16) != 0) {
        r.undefined = 1;
        return;
      }
      for (int calls_after = 0; calls_after < kCallLimit && r.answers_after < kAnswersAfterStartUp;) {
        const bool after = started.load(std::memory_order_relaxed);
        if (after) ++calls_after;
        // Each query walks the parent relations (recording them: the fork
        // table and its bound) and stores what it reads (the process table
        // and its size).
        const int32_t rc = _query_process_info_once(400, 0);
        if (rc == 0) {
          const int32_t chain[] = {400, 300, 200, 100};
          for (int i = 0; i < 4; ++i) {
            const process_info* info = _pick_process_info(i);
            if (info == nullptr || info->pid != chain[i] || info->guid != proc_guid(chain[i], i < 3 ? chain[i + 1] : 1)) {
              r.chain_wrong = true;
            }
          }
          if (after) ++r.answers_after;
        } else if (rc == -94 || rc == -1) {
          ++r.before_ready_failures;
          std::this_thread::yield();  // leave the start-up the processor on a small machine
        } else {
          ++r.undefined;
        }
        while (_pop_process_info() != nullptr) {
        }
      }
      _free_process_info();
    });
  }

  cap_work_thread_steps(&g_process_context);
  started.store(true, std::memory_order_relaxed);
  for (std::thread& c : callers) c.join();

  EXPECT_TRUE(context_ready());
  EXPECT_EQ(g_process_context.fork_hash_max, 0x3FFFFu);
  for (int t = 0; t < kCallers; ++t) {
    SCOPED_TRACE("caller " + std::to_string(t));
    const caller_result& r = results[static_cast<size_t>(t)];
    EXPECT_EQ(r.undefined, 0);
    EXPECT_FALSE(r.chain_wrong);
    EXPECT_EQ(r.answers_after, kAnswersAfterStartUp) << r.before_ready_failures << " calls failed";
  }
}

}  // namespace
