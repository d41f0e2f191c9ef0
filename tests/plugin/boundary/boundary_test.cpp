// Nothing the C++ library throws crosses the plug-in's C boundary: the
// guard every boundary runs its body through; the exports and the ETW
// callback over a reader that throws; and the status request, whose text is
// built in a std::string, and the database's directories with each of
// their allocations failing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "boundary_walk.h"
#include "cap_process_api.h"
#include "core/context.h"
#include "core/guard.h"
#include "fake_runtime.h"
#include "intake/consumer.h"
#include "intake/consumer_testing.h"
#include "intake/etw_subscription.h"
#include "os/md5_fs.h"
#include "os/os.h"
#include "plugin_fixture.h"
#include "process/fork.h"
#include "process/process_table.h"
#include "startup/entry.h"
#include "swapped_calls.h"
#include "test_support.h"

namespace {

using kivtest::LogCapture;

TEST(Guard, GivesTheBodysResultOrTheFailureWithALevel0Line) {
  struct throw_case {
    const char* name;
    void (*raise)();
    const char* line;
  };
  const throw_case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "guarded_entry: out of memory"},
      {"runtime_error", [] { throw std::runtime_error("lock refused"); }, "guarded_entry: lock refused"},
  };
  for (const throw_case& c : cases) {
    log_limits_reset_for_test();
    LogCapture log;
    const int32_t rc = guarded("guarded_entry", -7, [&c]() -> int32_t {
      c.raise();
      return 0;
    });
    EXPECT_EQ(rc, -7) << c.name;
    EXPECT_TRUE(log.contains_at(0, "cap_process", c.line)) << c.name;
    EXPECT_EQ(log.entries().size(), 1u) << c.name;
  }

  LogCapture log;
  int32_t* none = nullptr;
  EXPECT_EQ(guarded("guarded_entry", none, [] { return static_cast<int32_t*>(nullptr) + 1; }), none + 1);
  EXPECT_EQ(guarded("guarded_entry", -1, [] { return 42; }), 42);
  EXPECT_TRUE(guarded_call("guarded_entry", [] {}));
  EXPECT_FALSE(guarded_call("guarded_entry", [] { throw std::bad_alloc(); }));
  EXPECT_TRUE(log.contains_at(0, "cap_process", "guarded_entry: out of memory"));
}

// A repeated failure of one place is limited; another place keeps its own line.
TEST(Guard, EachPlaceIsLimitedApart) {
  log_limits_reset_for_test();
  LogCapture log;
  for (int i = 0; i < 5; ++i) guarded_call("first_place", [] { throw std::bad_alloc(); });
  guarded_call("second_place", [] { throw std::bad_alloc(); });
  EXPECT_EQ(log.count("first_place: out of memory"), 1u);
  EXPECT_EQ(log.count("second_place: out of memory"), 1u);
}

[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }

// A reader whose every read throws, as the C++ library under a real one may.
const process_reader kThrowingReader = {
    [](int32_t pid) { return pid != 0; },
    [](uint32_t, uint32_t*) -> int32_t { out_of_memory(); },
    [](uint32_t, char*, uint32_t) -> int32_t { out_of_memory(); },
    [](uint32_t, char*, uint32_t) -> os_text_read { out_of_memory(); },
    [](uint32_t, char*, uint32_t) -> int32_t { out_of_memory(); },
    [](uint32_t, char*, uint32_t) -> os_text_read { out_of_memory(); },
    [](uint32_t, uint32_t*, uint32_t*) -> int32_t { out_of_memory(); },
    [](uint32_t, md5_file_status*) -> int32_t { out_of_memory(); },
    [](uint32_t, char*, uint32_t) -> int32_t { out_of_memory(); },
};

constexpr int32_t kChild = 4242;
constexpr int32_t kParent = 4243;

// The child in the process table, its parent only in the parent relations
// (kParent a child of 4, where every chain ends), so that a tree query takes its result nodes
// before it reads the parent from the system. The test's thread, while no
// plug-in thread runs.
void put_child_in_table() NO_THREAD_SAFETY_ANALYSIS {
  ASSERT_EQ(fork_msg_receive(kParent, 4), 0);
  ASSERT_EQ(fork_msg_receive(kChild, kParent), 0);
  process_info child{};
  child.pid = kChild;
  child.ppid = kParent;
  child.guid = (static_cast<uint64_t>(kParent) << 32) | static_cast<uint64_t>(kChild);
  std::snprintf(child.path, sizeof(child.path), "/opt/child");
  std::snprintf(child.cmdline, sizeof(child.cmdline), "child");
  ASSERT_EQ(process_table_insert(&child), 0);
}

// Every call that reads the system gives its failure result when the read
// throws, says so at level 0, keeps no lock and no half-made result.
TEST(Boundary, CallsOverAThrowingReader) {
  kivtest::QuietLog quiet;
  const std::u16string command_line = u"child --run";
  etw_record record{};
  record.pid = kChild;
  record.ppid = kParent;
  record.image_name = "child";
  record.command_line = reinterpret_cast<const uint16_t*>(command_line.c_str());
  process_info info{};
  struct call_case {
    const char* entry;
    std::function<int32_t()> call;
  };
  const call_case cases[] = {
      {"_get_process_info", [&] { return _get_process_info(kChild, &info); }},
      {"_query_process_info_once", [] { return _query_process_info_once(kChild, 0); }},
      {"_query_process_info", [] { return _query_process_info(kChild, 0); }},
      {"_add_app_type", [] { return _add_app_type(kChild, "shell", 5); }},
      {"etw_proc_callback", [&] { return etw_proc_callback(nullptr, &record); }},
  };
  for (const call_case& c : cases) {
    kivtest::fresh_context();
    proc_ring_test_destroy();
    ASSERT_EQ(proc_ring_create(&g_process_context), 0);
    put_child_in_table();
    _free_process_info();
    ASSERT_EQ(_init_process_info(4), 0);
    kivtest::swap_reader(&kThrowingReader);
    log_limits_reset_for_test();
    LogCapture log;
    int32_t rc = 0;
    try {
      rc = c.call();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception escaped from " << c.entry << ": " << e.what();
    }
    kivtest::swap_reader(nullptr);
    EXPECT_EQ(rc, -1) << c.entry;
    EXPECT_TRUE(log.contains_at(0, "cap_process", std::string(c.entry) + ": out of memory")) << c.entry;
    EXPECT_EQ(_pop_process_info(), nullptr) << c.entry << " left a result";
    EXPECT_EQ(proc_ring_test_pending(), 0u) << c.entry;
    kivtest::expect_context_whole(c.entry);
  }
  proc_ring_test_destroy();
  _free_process_info();
}

// ipc_recv_handler builds the status text in a std::string: with any of its
// allocations failing it still answers, status 0 with the whole text or
// status 1 "dump fail" and a level-0 line, and never throws.
TEST(Boundary, StatusRequest) {
  kivtest::QuietLog quiet;
  kivtest::fresh_context();
  int request = 0;
  int message = 0;
  kivtest::FakeRuntime& runtime = kivtest::fake_runtime();
  int32_t rc = 0;
  kivtest::BoundaryWalk walk(
      "ipc_recv_handler", [&] { rc = ipc_recv_handler(&request, &message, 7); },
      [&] {
        std::string outcome = "rc " + std::to_string(rc);
        for (const kivtest::FakeResponse& r : runtime.responses) {
          outcome += "\nanswer " + std::to_string(r.status) + " " + r.text + " (" + std::to_string(r.len) + ")";
          EXPECT_EQ(r.sequence, 7u);
          EXPECT_EQ(r.request, &request);
          if (r.status != 0) {
            EXPECT_EQ(r.text, "dump fail");
          }
        }
        for (const std::string& text : runtime.status_texts) outcome += "\nstatus text:\n" + text;
        return outcome;
      },
      [&] {
        runtime.reset();
        // The fake's own records need no allocation during the call, but
        // for the status text it formats.
        runtime.responses.reserve(4);
        runtime.status_texts.reserve(4);
        runtime.status_modules.reserve(4);
      });
  const int64_t points = walk.run();
  EXPECT_NE(walk.clean().find("answer 0 recv_succ (9)\nstatus text:\n====dump_run_status\nexec_event: 0\n"),
            std::string::npos)
      << walk.clean();
  EXPECT_GE(points, 4);
  RecordProperty("allocations", static_cast<int>(points));
}

// Making the database's directories builds their names in the library's
// containers (std::string, std::filesystem::path): a failed allocation is a
// directory not made, told at level 0.
TEST(Boundary, DatabaseDirectories) {
  kivtest::QuietLog quiet;
  kivtest::TempProgramDir dir;
  const std::string top = dir.path("var/lib/kiv-md5-cache-directory");
  const std::string file = dir.path("var/lib/kiv-md5-cache-directory/second-level/md5.db");
  int32_t rc = 0;
  kivtest::BoundaryWalk walk(
      "md5_fs_make_parent_dirs", [&] { rc = md5_fs_make_parent_dirs(file.c_str()); },
      [&] {
        std::error_code ec;
        const bool made = std::filesystem::is_directory(std::filesystem::path(file).parent_path(), ec);
        return "rc " + std::to_string(rc) + (made ? ", made" : ", not made");
      },
      [&] {
        std::error_code ec;
        std::filesystem::remove_all(top, ec);
      });
  const int64_t points = walk.run();
  EXPECT_EQ(walk.clean(), "rc 0, made");
  EXPECT_GE(points, 1);
  RecordProperty("allocations", static_cast<int>(points));
}

}  // namespace
