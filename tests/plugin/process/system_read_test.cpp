// The steps of the composed system read over the fake primitives, for the
// failures the real primitives do not show on demand: a text that is read
// but cannot be converted (Windows only), and which failures end the read
// and count as a missed command line.
#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "fake_reader.h"
#include "process/system_read.h"
#include "test_support.h"

namespace {

using kivtest::FakeProcess;

TEST(SystemRead, FailedStepsEndTheReadOrAreLoggedAndCounted) {
  struct Case {
    const char* name;
    void (*change)(FakeProcess*);
    int32_t result;
    uint32_t misses;  // cmd_miss raised by
    int later_reads;  // reads of the command line, user and directory after the image path
    const char* line;  // logged at level 3
  };
  const Case cases[] = {
      {"image path too long for the record", [](FakeProcess* p) { p->path = "/" + std::string(1024, 'i'); }, -1, 0, 0,
       "GetProcessImageFileNameByPid fail."},
      {"command line unreadable", [](FakeProcess* p) { p->cmdline.clear(); }, -1, 1, 1,
       "GetProcessCommandLineByProcessIdW fail."},
      {"command line unconverted", [](FakeProcess* p) { p->cmdline_unconverted = true; }, -1, 1, 1,
       "WideCharToMultiByte fail. pid 700, error 1113"},
      {"current directory unconverted", [](FakeProcess* p) { p->cwd_unconverted = true; }, 0, 0, 3,
       "WideCharToMultiByte fail, pid 700, error 1113"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::FakeReader reader;
    FakeProcess p{700, 70, "/bin/tool", "tool -x", "alice", "/work"};
    c.change(&p);
    reader.add(p);
    kivtest::LogCapture log;
    const uint32_t misses = g_process_context.cmd_miss.get();
    process_info record{};
    record.pid = 700;
    EXPECT_EQ(system_read_process(700, &record), c.result);
    EXPECT_EQ(g_process_context.cmd_miss.get(), misses + c.misses);
    EXPECT_EQ(reader.calls("command_line") + reader.calls("user_name") + reader.calls("current_dir"), c.later_reads);
    EXPECT_TRUE(log.contains_at(3, "cap_process_impl_windows", c.line));
    EXPECT_EQ(log.contains("READ PROC: PID 700"), c.result == 0);
    if (c.result == 0) {
      EXPECT_STREQ(record.cmdline, "tool -x");
      EXPECT_STREQ(record.user_name, "alice");
      EXPECT_STREQ(record.cur_path, "");
    }
  }
}

}  // namespace
