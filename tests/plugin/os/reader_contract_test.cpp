// The contract of the real process primitives, read through the composed
// read as the plug-in reads them: one table of cases, run on each OS
// against real children (reader_child.h says how each OS starts them and in
// which forms its reader gives their texts).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/context.h"
#include "os/os.h"
#include "process/system_read.h"
#include "reader_child.h"
#include "test_support.h"

namespace reader_contract {
namespace {

using kivtest::LogCapture;

class ReaderContract : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(os_reader(), os_real_reader()); }
};

// Reads `child` once it can be read and checks every field against what it
// was started with, and each primitive against the record.
void expect_read(const Child& child, const std::string& dir, const std::string& cmdline, process_info* record) {
  ASSERT_GT(child.pid(), 0);
  ASSERT_EQ(read_child(child.pid(), record), 0);
  EXPECT_EQ(static_cast<uint32_t>(record->ppid), self_pid());
  EXPECT_TRUE(is_child_image(record->path)) << record->path;
  EXPECT_EQ(std::string(record->cmdline), cmdline);
  EXPECT_TRUE(is_dir(record->cur_path, dir)) << record->cur_path;
  EXPECT_EQ(std::string(record->user_name), child_user());

  const process_reader* os = os_real_reader();
  const uint32_t pid = static_cast<uint32_t>(child.pid());
  uint32_t ppid = 0;
  EXPECT_EQ(os->get_process_parentid(pid, &ppid), 0);
  EXPECT_EQ(ppid, self_pid());
  char buffer[1024];
  ASSERT_EQ(os->image_path(pid, buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, record->path);
  ASSERT_EQ(os->user_name(pid, buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, record->user_name);
  char* cwd = os_current_dir_dup(pid);
  ASSERT_NE(cwd, nullptr);
  EXPECT_STREQ(cwd, record->cur_path);
  free(cwd);
}

// The command line is given as the child's arguments quoted the way Windows
// command lines are, on both targets.
TEST_F(ReaderContract, ReadsEveryFieldOfARealChild) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain and spaced arguments", {"first", "second arg"}, "first \"second arg\""},
      {"quotes, backslashes, a tab and an empty argument",
       {"plain", "a b", "q\"x", "back\\slash\\", "tab\there", "", "end\\ "},
       R"(plain "a b" "q\"x" back\slash\ "tab	here" "" "end\ ")"},
      {"a backslash before a quote, and text beyond ASCII",
       {"x\\\"y", "a b\\", "h\xc3\xa9llo w\xc3\xb6rld", "\xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9", "na\xc3\xafve"},
       "\"x\\\\\\\"y\" \"a b\\\\\" \"h\xc3\xa9llo w\xc3\xb6rld\" \xe6\x97\xa5\xe6\x9c\xac caf\xc3\xa9 na\xc3\xafve"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(dir.path(), c.args, c.quoted);
    uint32_t misses = g_process_context.cmd_miss.get();
    LogCapture log;
    process_info record{};
    expect_read(child, dir.path(), record_text(command_prefix() + " " + c.quoted), &record);
    EXPECT_EQ(g_process_context.cmd_miss.get(), misses);
    EXPECT_TRUE(log.contains("READ PROC: PID " + std::to_string(child.pid())));
  }
}

// A command line too long for the record keeps its first 1023 units, never
// half of a character, and the record is given out all the same.
TEST_F(ReaderContract, LongCommandLineKeepsItsLongestFittingPrefix) {
  struct Case {
    const char* name;
    size_t length;  // units of the whole command line
    std::string tail;
    size_t kept;  // bytes kept: the prefix and the padding are ASCII
  };
  const Case cases[] = {
      {"1022", 1022, "", 1022},
      {"1023", 1023, "", 1023},
      {"1024", 1024, "", 1023},
      {"longest", longest_command_line(), "", 1023},
      {"two-unit character across the limit", 1024, two_unit_character(), 1022},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments of padding, none longer than one argument may be.
    std::vector<std::string> args;
    size_t left = c.length - text_units(command_prefix());
    while (left > 0) {
      size_t chunk = left - 1 < 65535 ? left - 1 : 65535;
      args.push_back(std::string(chunk, 'p'));
      left -= chunk + 1;
    }
    args.back() = args.back().substr(0, args.back().size() - text_units(c.tail)) + c.tail;
    std::string quoted;
    for (const std::string& a : args) quoted += (quoted.empty() ? "" : " ") + a;
    const std::string full = command_prefix() + " " + quoted;
    ASSERT_EQ(text_units(full), c.length);

    Child child(dir.path(), args, quoted);
    uint32_t misses = g_process_context.cmd_miss.get();
    LogCapture log;
    process_info record{};
    expect_read(child, dir.path(), full.substr(0, c.kept), &record);
    EXPECT_EQ(g_process_context.cmd_miss.get(), misses);
    EXPECT_TRUE(log.contains("READ PROC: PID " + std::to_string(child.pid())));
    const std::string cut_line = "command line of pid " + std::to_string(child.pid()) + " cut to " +
                                 std::to_string(c.kept) + " bytes (full length " + std::to_string(c.length) + " " +
                                 unit_name() + ")";
    EXPECT_EQ(log.contains_at(3, "cap_process_impl_windows", cut_line), c.length > 1023);
  }
}

TEST_F(ReaderContract, ExitedProcessFails) {
  const int32_t pid = ended_pid();
  ASSERT_GT(pid, 0);
  process_info record{};
  LogCapture log;
  EXPECT_EQ(system_read_process(os_real_reader(), pid, &record), -1);
  EXPECT_TRUE(log.contains("get_process_parentid fail."));
  EXPECT_TRUE(log.contains("GetProcessImageFileNameByPid fail."));
  const process_reader* os = os_real_reader();
  char buffer[64];
  EXPECT_EQ(os->image_path(static_cast<uint32_t>(pid), buffer, sizeof(buffer)), -1);
  EXPECT_EQ(os_current_dir_dup(static_cast<uint32_t>(pid)), nullptr);
  uint32_t ppid = 99;
  EXPECT_EQ(os->get_process_parentid(static_cast<uint32_t>(pid), &ppid), -1);
  EXPECT_EQ(ppid, 99u);
}

TEST_F(ReaderContract, IdleAndSystemPidsFailWithoutTouchingTheRecord) {
  for (int32_t pid : {0, 4}) {
    process_info record;
    std::memset(&record, 0x5A, sizeof(record));
    LogCapture log;
    EXPECT_EQ(system_read_process(os_real_reader(), pid, &record), -1);
    EXPECT_TRUE(log.entries().empty());
    for (size_t i = 0; i < sizeof(record); ++i) ASSERT_EQ(reinterpret_cast<unsigned char*>(&record)[i], 0x5A);
  }
}

}  // namespace
}  // namespace reader_contract
