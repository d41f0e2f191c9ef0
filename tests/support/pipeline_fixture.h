// A fresh plug-in state for the pipeline stages: new tables and locks, the
// fake process reader, the fake clock, a log capture, an empty monitor
// registry and the stages' process-wide state back at its start.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/list.h"
#include "fake_reader.h"
#include "intake/dispatch.h"
#include "kiv_testing.h"
#include "module_resets.h"
#include "pipeline/upload_testing.h"
#include "plugin_fixture.h"
#include "process/monitor.h"
#include "process/monitor_testing.h"
#include "process/process_table.h"
#include "test_support.h"

namespace pipeline_test {

inline void put_text(char* field, size_t size, const std::string& text) {
  std::snprintf(field, size, "%s", text.c_str());
}
#define PUT(field, text) ::pipeline_test::put_text((field), sizeof(field), (text))

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::fresh_context(512, 1024, redo_size());
    kiv_test_clock_set_msec(10'000'000);
    kivtest::reset_modules();
    for (auto& record : event_records) proc_info_reset(&record);
  }
  void TearDown() override {
    upload_loaders_reset_for_test();
    kiv_test_clock_use_real();
  }
  virtual uint32_t redo_size() const { return 0; }

  process_info* records() { return event_records; }

  // Record 0 as the event hand-over leaves it.
  void event(int32_t pid, int32_t ppid, const std::string& path, const std::string& cmdline) {
    process_info& r = event_records[0];
    r.pid = pid;
    r.ppid = ppid;
    PUT(r.path, path);
    PUT(r.cmdline, cmdline);
  }

  static void black(const char* name) { list_add_hash(g_process_context.black_list, name); }
  static void white(const char* name) { list_add_hash(g_process_context.white_list, name); }
  void vip(const char* name) { list_add_name(&g_process_context.vip_list, name); }
  void cmdline_entry(const char* name) { list_add_name(&g_process_context.cmdline_list, name); }

  static process_node* table_node(int32_t pid) { return process_table_find(pid); }

  kivtest::FakeReader reader;
  kivtest::LogCapture log;

 private:
  static void list_add_hash(xhash_t* list, const char* name) {
    xhash_insert(list, name, static_cast<uint32_t>(std::strlen(name) + 1), nullptr);
  }
  void list_add_name(struct link* head, const char* name) {
    // The list heads are made afresh for each test, so the entries can go
    // with the fixture.
    entries_.push_back(std::make_unique<filter_list>());
    filter_list* entry = entries_.back().get();
    std::snprintf(entry->name, sizeof(entry->name), "%s", name);
    list_add_tail(head, &entry->link);
  }
  std::vector<std::unique_ptr<filter_list>> entries_;
};

}  // namespace pipeline_test
