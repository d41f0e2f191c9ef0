// A fresh plug-in state for the service exports: new tables and locks, the
// fake process reader, the fake clock and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cap_process_api.h"
#include "core/context.h"
#include "fake_reader.h"
#include "kiv_testing.h"
#include "pipeline/stage.h"
#include "plugin_fixture.h"
#include "process/process_table.h"
#include "test_support.h"

namespace services_test {

class ServicesTest : public ::testing::Test {
 public:
  void SetUp() override {
    kivtest::fresh_context(table_size());
    kiv_test_clock_set_msec(10'000'000);
  }
  void TearDown() override { kiv_test_clock_use_real(); }

  virtual uint32_t table_size() const { return 512; }

  // A process the fake system knows; its image is a path nobody hashes.
  void add_process(int32_t pid, int32_t ppid) {
    reader.add({pid, ppid, image_of(pid), "cmd " + std::to_string(pid), "user", "/tmp"});
  }
  static std::string image_of(int32_t pid) { return "/nonexistent/image_" + std::to_string(pid); }

  // Puts a record into the process table as the pipeline's save stage does.
  static void table_insert(int32_t pid, int32_t ppid, const char* app_type = "") {
    process_info record;
    proc_info_reset(&record);
    record.pid = pid;
    record.ppid = ppid;
    record.guid = proc_guid(pid, ppid);
    std::snprintf(record.path, sizeof(record.path), "%s", image_of(pid).c_str());
    std::snprintf(record.cmdline, sizeof(record.cmdline), "cmd %d", pid);
    std::snprintf(record.app_type, sizeof(record.app_type), "%s", app_type);
    process_context& ctx = g_process_context;
    ASSERT_EQ(th_mutex_lock(ctx.proc_mutex.native()), 0);
    ctx.proc_read_lock.lock();  // lookups read without proc_mutex
    process_table_insert(&record);
    ctx.proc_read_lock.unlock();
    ASSERT_EQ(th_mutex_unlock(ctx.proc_mutex.native()), 0);
  }

  // The node filed under pid, or null. Single-threaded tests only.
  static process_node* table_node(int32_t pid) { return process_table_find(pid); }
  // Releases a chain of stages made with stream_pipe_init.
  static void free_stages(stream_pipe* stage) {
    while (stage != nullptr) {
      stream_pipe* next = stage->next;
      std::free(stage);
      stage = next;
    }
  }

  static uint32_t table_count() { return process_table_count(); }

  kivtest::FakeReader reader;
  kivtest::LogCapture log;
};

}  // namespace services_test
