// One process-creation event with a full tree (the process and fifteen
// ancestors), from the ETW callback through the ring and the whole pipeline
// to its upload, with its n-th allocation or n-th system read failing, for
// every n the event reaches. After each failure the plug-in has said so,
// its tables keep their shape, no lock is held, and the next event is
// uploaded whole and right.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/alloc_testing.h"
#include "core/context.h"
#include "core/log_testing.h"
#include "failure_walk.h"
#include "fake_reader.h"
#include "intake/ring.h"
#include "intake/ring_testing.h"
#include "kiv_testing.h"
#include "pipeline/enrichment_testing.h"
#include "pipeline/redo_filter_testing.h"
#include "pipeline/stage.h"
#include "pipeline/upload_testing.h"
#include "plugin_fixture.h"
#include "process/monitor_testing.h"
#include "reference_md5.h"
#include "test_support.h"

namespace {

using kivtest::FakeProcess;
using kivtest::LogCapture;

constexpr int kTree = 16;            // records of one event
constexpr int32_t kFirstChild = 700;  // the first event's process; its ancestors follow
constexpr int32_t kSecondChild = 800; // the next event's process, a child of 701
constexpr uint32_t kSession = 7, kLoginId = 70, kLoginType = 2;

std::vector<std::string> g_uploads;

int32_t header(log_ctm_header* h) {
  h->seq_id = 1;
  std::snprintf(h->time, sizeof(h->time), "2026-12-24 04:00:00");
  h->host_uuid = "uuid";
  h->host_ip = "10.0.0.2";
  h->ip_list = "10.0.0.2";
  h->timestamp = 1;
  return 0;
}

int32_t upload(int32_t, const char* text, uint32_t length, int32_t) {
  g_uploads.emplace_back(text, length);
  return 0;
}

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string text_of(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? item->valuestring : "<missing " + std::string(key) + ">";
}
int number_of(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsNumber(item) ? item->valueint : -1;
}

enum class fail_mode { once, from_then_on };
enum class failing { allocation, system_read };

class SteppedEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int32_t pid = kFirstChild; pid <= kFirstChild + kTree; ++pid) {
      add(pid, pid == kFirstChild + kTree ? 1 : pid + 1);
    }
    add(kSecondChild, kFirstChild + 1);
  }
  void TearDown() override {
    cp_alloc_fail_reset();
    reader.fail_reset();
    stop_plugin();
    upload_loaders_reset_for_test();
    kiv_test_clock_use_real();
  }

  // A process whose image is a file of its own (so that the save stage
  // hashes it), known to the fake system.
  void add(int32_t pid, int32_t ppid) {
    const std::string rel = "img/p" + std::to_string(pid);
    const std::string content = "image of " + std::to_string(pid);
    dir_.write_file(rel, content);
    const std::string path = dir_.path(rel);
    paths_[pid] = path;
    md5s_[pid] = kivtest::reference_md5(content);
    reader.add(FakeProcess{pid, ppid, path, cmdline(pid), "user" + std::to_string(pid), "/cwd" + std::to_string(pid),
                           kSession, kLoginId, kLoginType});
  }
  static std::string cmdline(int32_t pid) { return "proc" + std::to_string(pid) + " --run"; }

  // The plug-in as start-up leaves it, with nothing learnt yet: new
  // tables, an empty ring, the assembled pipeline.
  void start_plugin() {
    stop_plugin();
    kivtest::fresh_context(512, 1024, 64);
    kiv_test_clock_set_msec(10'000'000);
    monitor_table_clear_for_test();
    enrichment_reset_for_test();
    redo_last_purge_set_for_test(0);
    log_limits_reset_for_test();
    upload_loaders_set_for_test(header, upload);
    proc_ring_test_destroy();
    ASSERT_EQ(proc_ring_create(&g_process_context), 0);
    entry_ = stream_pipe_init("proc_entry");
    ASSERT_NE(entry_, nullptr);
    ASSERT_EQ(stream_pipe_build(entry_), 0);
    g_process_context.proc_entry.store(entry_);
    g_uploads.clear();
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

  // The event of `pid` as the ETW module delivers it, taken out of the
  // ring and run through the pipeline.
  void run_event(int32_t pid) {
    const std::string image = "p" + std::to_string(pid);
    const std::string cmd = cmdline(pid);
    const std::u16string wide(cmd.begin(), cmd.end());
    etw_record record{};
    record.pid = static_cast<uint32_t>(pid);
    record.ppid = static_cast<uint32_t>(pid == kSecondChild ? kFirstChild + 1 : pid + 1);
    record.session_id = kSession;
    record.image_name = image.c_str();
    record.command_line = reinterpret_cast<const uint16_t*>(wide.c_str());
    if (etw_proc_callback(nullptr, &record) == 0) proc_ring_consume();
  }

  // What is wrong with the one message of `pid`'s event, "" when nothing.
  std::string message_wrong(const std::string& uploaded, int32_t pid) {
    json_ptr outer(cJSON_Parse(uploaded.c_str()), cJSON_Delete);
    if (!outer) return "the upload is no JSON";
    json_ptr inner(cJSON_Parse(text_of(outer.get(), "message").c_str()), cJSON_Delete);
    if (!inner) return "the message is no JSON";
    std::vector<int32_t> tree{pid};
    for (int32_t a = kFirstChild + 1; tree.size() < kTree; ++a) tree.push_back(a);
    std::string wrong;
    auto expect = [&](const std::string& got, const std::string& want, const std::string& what) {
      if (got != want) wrong += what + " is '" + got + "', not '" + want + "'; ";
    };
    const cJSON* m = inner.get();
    if (number_of(m, "process_id") != pid) wrong += "process_id; ";
    expect(text_of(m, "process_path"), paths_[pid], "process_path");
    expect(text_of(m, "process_md5"), md5s_[pid], "process_md5");
    expect(text_of(m, "process_cmd_line"), cmdline(pid), "process_cmd_line");
    expect(text_of(m, "process_user_name"), "user" + std::to_string(pid), "process_user_name");
    expect(text_of(m, "current_dir"), "/cwd" + std::to_string(pid), "current_dir");
    if (number_of(m, "logon_id") != static_cast<int>(kLoginId)) wrong += "logon_id; ";
    if (number_of(m, "logon_type") != static_cast<int>(kLoginType)) wrong += "logon_type; ";
    if (number_of(m, "parent_pid") != tree[1]) wrong += "parent_pid; ";
    expect(text_of(m, "parent_ppath"), paths_[tree[1]], "parent_ppath");
    expect(text_of(m, "parent_pmd5"), md5s_[tree[1]], "parent_pmd5");
    expect(text_of(m, "parent_pcmd_line"), cmdline(tree[1]), "parent_pcmd_line");
    const cJSON* nodes = cJSON_GetObjectItemCaseSensitive(m, "proc_trees");
    if (cJSON_GetArraySize(nodes) != kTree - 2) return wrong + "proc_trees has " +
                                                         std::to_string(cJSON_GetArraySize(nodes)) + " nodes";
    for (int i = 2; i < kTree; ++i) {
      const cJSON* node = cJSON_GetArrayItem(nodes, i - 2);
      const std::string at = "node " + std::to_string(i) + " ";
      if (number_of(node, "process_id") != tree[i]) wrong += at + "process_id; ";
      expect(text_of(node, "process_path"), paths_[tree[i]], at + "process_path");
      expect(text_of(node, "process_md5"), md5s_[tree[i]], at + "process_md5");
      expect(text_of(node, "process_cmd_line"), cmdline(tree[i]), at + "process_cmd_line");
    }
    return wrong;
  }

  // Fails the n-th allocation or system read of the first event, then runs
  // the next one with nothing failing. False once the first event no
  // longer reached its failure point: the walk is over.
  bool step(failing what, fail_mode mode, int64_t n) {
    const std::string where = std::string(what == failing::allocation ? "allocation " : "system read ") +
                              std::to_string(n) + (mode == fail_mode::once ? " (once)" : " (from then on)");
    start_plugin();
    LogCapture log;
    const int64_t refused = cp_alloc_refused();
    {
      kivtest::JsonThroughAllocHelper json;
      if (what == failing::allocation) {
        mode == fail_mode::once ? cp_alloc_fail_once(n) : cp_alloc_fail_after(n);
      } else {
        mode == fail_mode::once ? reader.fail_once(n) : reader.fail_after(n);
      }
      run_event(kFirstChild);
      cp_alloc_fail_reset();
    }
    const bool reached = what == failing::allocation ? cp_alloc_refused() > refused : !reader.failure_pending();
    const std::string failed_read = reader.failed_call();
    reader.fail_reset();
    if (!reached) {
      baseline_lines_ = lines_at_fault(log);
      EXPECT_EQ(g_uploads.size(), 1u) << where;
      if (g_uploads.size() == 1) {
        EXPECT_EQ(message_wrong(g_uploads[0], kFirstChild), "") << where;
      }
      return false;
    }
    std::vector<std::string> reported = lines_at_fault(log);
    for (const std::string& line : baseline_lines_) {
      if (auto it = std::find(reported.begin(), reported.end(), line); it != reported.end()) reported.erase(it);
    }
    // The logon session is looked up silently: without it the logon
    // fields stay 0, as for a session nobody is logged on to.
    const bool silent = what == failing::system_read && failed_read == "get_logon_session_info";
    if (reported.empty() && !silent) ADD_FAILURE() << where << ": the failure was not logged";
    // A failed allocation may cost the event, never its truth: an event
    // that still goes out carries everything it would have carried.
    if (what == failing::allocation && g_uploads.size() == 1) {
      EXPECT_EQ(message_wrong(g_uploads[0], kFirstChild), "") << where << ": the event went out wrong";
    }
    EXPECT_EQ(kivtest::context_invariants_broken(), "") << where;
    EXPECT_TRUE(kivtest::context_locks_free()) << where;

    const size_t before = g_uploads.size();
    run_event(kSecondChild);
    EXPECT_EQ(g_uploads.size(), before + 1) << where << ": the next event was not uploaded";
    if (g_uploads.size() == before + 1) {
      EXPECT_EQ(message_wrong(g_uploads.back(), kSecondChild), "") << where;
    }
    EXPECT_EQ(kivtest::context_invariants_broken(), "") << where << ", after the next event";
    return true;
  }

  // The lines that report trouble: errors and failures, traces that say
  // something failed, and the event's line that shows a text missing.
  static std::vector<std::string> lines_at_fault(const LogCapture& log) {
    std::vector<std::string> out;
    for (const LogCapture::Entry& e : log.entries()) {
      if (e.level <= 1 || e.message.find("fail") != std::string::npos || e.message.find("N/A") != std::string::npos) {
        out.push_back(e.message);
      }
    }
    return out;
  }

  // Walks n from 0 until the event no longer fails; the number of failure points.
  int64_t walk(failing what, fail_mode mode, int64_t limit) {
    EXPECT_FALSE(step(what, mode, int64_t{1} << 40)) << "a run without failures";
    int64_t n = 0;
    while (n < limit && step(what, mode, n)) ++n;
    EXPECT_LT(n, limit) << "the walk did not end";
    return n;
  }

  kivtest::TempProgramDir dir_;
  kivtest::FakeReader reader;
  stream_pipe* entry_ = nullptr;
  std::map<int32_t, std::string> paths_, md5s_;
  // What a run without failures reports (the database is closed in these
  // tests, and says so), to be told apart from what a failure adds.
  std::vector<std::string> baseline_lines_;
};

TEST_F(SteppedEvent, EveryAllocationOfAnEventWithAFullTree) {
  const int64_t once = walk(failing::allocation, fail_mode::once, 2000);
  const int64_t after = walk(failing::allocation, fail_mode::from_then_on, 2000);
  EXPECT_EQ(once, after);
  EXPECT_GT(once, kTree * 6) << "fewer allocations than sixteen saved processes need";
  RecordProperty("allocations", static_cast<int>(once));
}

TEST_F(SteppedEvent, EverySystemReadOfAnEventWithAFullTree) {
  const int64_t once = walk(failing::system_read, fail_mode::once, 1000);
  const int64_t after = walk(failing::system_read, fail_mode::from_then_on, 1000);
  EXPECT_EQ(once, after);
  RecordProperty("system_reads", static_cast<int>(once));
}

}  // namespace
