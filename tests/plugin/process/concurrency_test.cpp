#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "diag/ipc_commands.h"
#include "intake/dispatch.h"
#include "pipeline/stage.h"
#include "services_fixture.h"

namespace services_test {
namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 200;

int32_t chain_pid(int thread, int level) { return 20000 + thread * 100 + level; }  // level 1 the oldest

// The i-th creation event of the round robin over every chain's processes,
// run through the pipeline.
void post_event(int i) {
  const int t = i % kThreads;
  const int level = 1 + (i / kThreads) % 3;
  std::string image = ServicesTest::image_of(chain_pid(t, level));
  std::string cmd = "cmd " + std::to_string(chain_pid(t, level));
  proc_event event{};
  event.pid = static_cast<uint32_t>(chain_pid(t, level));
  event.ppid = static_cast<uint32_t>(level == 1 ? 1 : chain_pid(t, level - 1));
  event.img = image.data();
  event.cmd = cmd.data();
  set_data(&event);
}

class ConcurrentQueryTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    for (int t = 0; t < kThreads; ++t) {
      add_process(chain_pid(t, 1), 1);
      add_process(chain_pid(t, 2), chain_pid(t, 1));
      add_process(chain_pid(t, 3), chain_pid(t, 2));
    }
    saved_entry_ = g_process_context.proc_entry.load();
    stream_pipe* entry = stream_pipe_init("proc_entry");
    ASSERT_NE(entry, nullptr);
    stream_pipe_build(entry);
    g_process_context.proc_entry.store(entry);
  }
  void TearDown() override {
    free_stages(g_process_context.proc_entry.exchange(saved_entry_));
    ServicesTest::TearDown();
  }
  stream_pipe* saved_entry_ = nullptr;
};

// Each thread queries its own chain while the worker runs creation events
// of every chain's processes through the pipeline (which drops their table
// entries and relearns their parents): a thread's results are its own chain,
// whole and in order, every time.
TEST_F(ConcurrentQueryTest, ThreadsNeverSeeEachOthersResults) {
  std::atomic<bool> stop{false};
  std::atomic<int> events{0};
  std::thread worker([&] {
    std::vector<std::string> images, cmds;
    for (int i = 0; !stop.load(); ++i) {
      post_event(i);
      events.fetch_add(1);
    }
  });

  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      if (_init_process_info(16) != 0) {
        failed.fetch_add(1);
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        const int32_t top = chain_pid(t, 3);
        if ((round % 2 == 0 ? _query_process_info(top, 0) : _query_process_info_once(top, 0)) != 0) {
          failed.fetch_add(1);
          continue;
        }
        process_info* second = _pick_process_info(1);
        if (second == nullptr || second->pid != chain_pid(t, 2)) wrong.fetch_add(1);
        int level = 3;
        while (process_info* info = _pop_process_info()) {
          const bool own = level >= 1 && info->pid == chain_pid(t, level) &&
                           info->ppid == (level == 1 ? 1 : chain_pid(t, level - 1)) &&
                           image_of(info->pid) == info->path;
          if (!own) wrong.fetch_add(1);
          --level;
        }
        if (level != 0) wrong.fetch_add(1);
        answered.fetch_add(1);
      }
      _free_process_info();
    });
  }
  for (std::thread& c : callers) c.join();
  stop.store(true);
  worker.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(answered.load(), kThreads * kRounds);
  EXPECT_GT(events.load(), 0);
}

// The run-status dump counts the tables on the IPC thread while the worker
// changes them with every event (ThreadSanitizer checks the counting).
TEST_F(ConcurrentQueryTest, RunStatusDumpsDuringEvents) {
  std::atomic<bool> stop{false};
  std::atomic<int> dumps{0};
  std::thread ipc([&] {
    while (!stop.load()) {
      dump_run_status();
      dumps.fetch_add(1);
    }
  });
  constexpr int kEvents = 3000;
  for (int i = 0; i < kEvents; ++i) {
    post_event(i);
  }
  while (dumps.load() == 0) std::this_thread::yield();
  stop.store(true);
  ipc.join();
  EXPECT_GT(dumps.load(), 0);
  EXPECT_EQ(table_count(), static_cast<uint32_t>(3 * kThreads));
}

// A table of four nodes for chains of 24 processes, and a parent table
// cleared every 16 relations: lookups on many threads race the evictions,
// the refills of reused nodes (whose texts of other lengths get new
// buffers, the old ones freed) and the clears that free every relation,
// while the worker runs events of the same processes through the pipeline.
// Every answer is whole and the queried process's own.
class EvictionRaceTest : public ServicesTest {
 protected:
  static constexpr int kChains = 8;
  static constexpr int kCallers = 8;
  uint32_t table_size() const override { return 4; }

  static int32_t pid_of(int chain, int level) { return 31000 + chain * 10 + level; }  // level 1 the oldest
  static int32_t parent_of(int chain, int level) { return level == 1 ? 1 : pid_of(chain, level - 1); }
  // Texts whose lengths differ from pid to pid, so a reused node's buffers
  // are replaced as often as reused.
  static std::string path_of(int32_t pid) { return image_of(pid) + std::string(static_cast<size_t>(pid % 37), 'p'); }
  static std::string cmd_of(int32_t pid) {
    return "cmd " + std::to_string(pid) + std::string(static_cast<size_t>(pid % 23), 'c');
  }

  void SetUp() override {
    ServicesTest::SetUp();
    g_process_context.fork_hash_max = 16;
    for (int c = 0; c < kChains; ++c) {
      for (int level = 1; level <= 3; ++level) {
        const int32_t pid = pid_of(c, level);
        reader.add({pid, parent_of(c, level), path_of(pid), cmd_of(pid), "user", "/tmp"});
      }
    }
    saved_entry_ = g_process_context.proc_entry.load();
    stream_pipe* entry = stream_pipe_init("proc_entry");
    ASSERT_NE(entry, nullptr);
    stream_pipe_build(entry);
    g_process_context.proc_entry.store(entry);
  }
  void TearDown() override {
    free_stages(g_process_context.proc_entry.exchange(saved_entry_));
    ServicesTest::TearDown();
  }

  static void post(int i) {
    const int c = i % kChains;
    const int level = 1 + (i / kChains) % 3;
    const int32_t pid = pid_of(c, level);
    std::string image = path_of(pid);
    std::string cmd = cmd_of(pid);
    proc_event event{};
    event.pid = static_cast<uint32_t>(pid);
    event.ppid = static_cast<uint32_t>(parent_of(c, level));
    event.img = image.data();
    event.cmd = cmd.data();
    set_data(&event);
  }

  stream_pipe* saved_entry_ = nullptr;
};

TEST_F(EvictionRaceTest, LookupsRaceEvictionsRefillsAndClears) {
  constexpr int kRounds = 150;
  std::atomic<bool> stop{false};
  std::atomic<int> events{0};
  std::thread worker([&] {
    for (int i = 0; !stop.load(); ++i) {
      post(i);
      events.fetch_add(1);
    }
  });

  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      if (_init_process_info(16) != 0) {
        failed.fetch_add(1);
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        const int chain = (t + round) % kChains;
        const int32_t depth = round % 2 == 0 ? 0 : 1;
        if (_query_process_info_once(pid_of(chain, 3), depth) != 0) {
          failed.fetch_add(1);
          continue;
        }
        int level = 3;
        while (process_info* info = _pop_process_info()) {
          const bool whole = level >= 1 && info->pid == pid_of(chain, level) &&
                             info->ppid == parent_of(chain, level) && path_of(info->pid) == info->path &&
                             cmd_of(info->pid) == info->cmdline;
          if (!whole) wrong.fetch_add(1);
          --level;
        }
        if (level != (depth == 1 ? 2 : 0)) wrong.fetch_add(1);
        answered.fetch_add(1);
      }
      _free_process_info();
    });
  }
  for (std::thread& c : callers) c.join();
  stop.store(true);
  worker.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(answered.load(), kCallers * kRounds);
  EXPECT_GT(events.load(), 0);
  EXPECT_LE(table_count(), 4u);
}

}  // namespace
}  // namespace services_test
