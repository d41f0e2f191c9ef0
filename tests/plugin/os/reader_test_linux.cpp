// What only the Linux process primitives do: bytes that are not UTF-8 in a
// real child's texts, and the edges a real process cannot easily show,
// against a /proc tree the test makes. The contract both OSes keep is in
// reader_contract_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "core/context.h"
#include "fake_proc_tree.h"
#include "os/os.h"
#include "os/reader_linux.h"
#include "process/system_read.h"
#include "reader_child.h"
#include "test_support.h"

namespace {

using kivtest::LogCapture;
using reader_contract::Child;
using reader_contract::TempDir;

const process_reader* real() { return os_real_reader(); }

// Bytes that are not UTF-8 in the arguments and the directory become U+FFFD,
// each of them, so that every text can go into a message as it is.
TEST(LinuxReader, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  TempDir base;
  // The literal is split before "e" because a hex escape takes every hex digit that follows, so
  // "\xfee" would be read as one escape. The name holds three bad bytes: 0xff, 0xfe and a 0xc3
  // whose second byte is missing.
  const std::string dir = base.path() + "/d\xff\xfe" "e\xc3";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // The second argument is one whole three-byte character followed by the first two bytes of
  // another. Those two bytes must give two U+FFFD, not one for the broken sequence. The quoted
  // form stays empty because the Linux Child ignores it.
  Child child(dir, {"x\x80y", "\xe6\x97\xa5\xe6\x97"}, "");
  ASSERT_GT(child.pid(), 0);
  process_info record{};
  ASSERT_EQ(system_read_process(real(), child.pid(), &record), 0);
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(std::string(record.cmdline), "sh -c \"sleep 30; :\" x" + fffd + "y \xe6\x97\xa5" + fffd + fffd);
  const std::string fixed_dir = base.path() + "/d" + fffd + fffd + "e" + fffd;
  EXPECT_EQ(std::string(record.cur_path), fixed_dir);
  char* copy = os_current_dir_dup(static_cast<uint32_t>(child.pid()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy), fixed_dir);
  free(copy);
}

// A /proc tree made by the test.
class FakeProc : public ::testing::Test {
 protected:
  void make(uint32_t pid, const std::string& stat, const std::string& cmdline, const std::string& exe,
            const std::string& cwd, const std::string& uid, const std::string& session) {
    proc.file(pid, "stat", stat);
    proc.file(pid, "cmdline", cmdline);
    proc.file(pid, "status", "Name:\tx\nUmask:\t0022\nUid:\t" + uid + "\t0\t0\t0\n");
    proc.file(pid, "sessionid", session);
    if (!exe.empty()) proc.link(pid, "exe", exe);
    if (!cwd.empty()) proc.link(pid, "cwd", cwd);
  }

  kivtest::FakeProcTree proc;
};

TEST_F(FakeProc, ParentIsTakenAfterTheLastParenthesis) {
  // The name itself contains ") S 5", which looks like a state and a parent. Parsing from the
  // first closing parenthesis would give 5; from the last one it gives 77.
  make(123, "123 (we (ird) S 5) S 77 123 123 0", std::string("a\0", 2), "/bin/a", "/", "0", "1");
  uint32_t ppid = 0;
  EXPECT_EQ(real()->get_process_parentid(123, &ppid), 0);
  EXPECT_EQ(ppid, 77u);
  make(124, "124 no parenthesis", std::string("a\0", 2), "/bin/a", "/", "0", "1");
  EXPECT_EQ(real()->get_process_parentid(124, &ppid), -1);
  EXPECT_EQ(ppid, 77u);
}

TEST_F(FakeProc, UnreadableParentStillGivesARecord) {
  make(400, "garbage", std::string("a\0", 2), "/bin/a", "/w", "0", "1");
  process_info record{};
  // A preset value shows that a failed parent read leaves the field alone and does not fail the
  // whole read.
  record.ppid = 31;
  LogCapture log;
  ASSERT_EQ(system_read_process(real(), 400, &record), 0);
  EXPECT_EQ(record.ppid, 31);
  EXPECT_TRUE(log.contains_at(3, "cap_process_impl_windows", "get_process_parentid fail."));
  EXPECT_TRUE(log.contains("READ PROC: PID 400 IMAGE PATH /bin/a CMD a USER root CWD /w\n"));
}

// A directory too long for its field keeps its longest prefix that fits:
// 1023 bytes in the record, 1022 in the event reader's copy.
TEST_F(FakeProc, LongCurrentDirectoryKeepsItsLongestFittingPrefix) {
  struct Case {
    size_t length;
    size_t in_record;
    size_t in_copy;
  };
  uint32_t pid = 200;
  // Length 1023 is where the two limits part: the record holds it whole, while the copy already
  // drops one byte.
  for (Case c : {Case{1022, 1022, 1022}, Case{1023, 1023, 1022}, Case{1024, 1023, 1022}, Case{4000, 1023, 1022}}) {
    const std::string cwd = "/" + std::string(c.length - 1, 'd');
    make(pid, std::to_string(pid) + " (a) S 1", std::string("a\0", 2), "/bin/a", cwd, "0", "1");
    process_info record{};
    LogCapture log;
    ASSERT_EQ(system_read_process(real(), static_cast<int32_t>(pid), &record), 0) << c.length;
    EXPECT_EQ(std::string(record.cur_path), cwd.substr(0, c.in_record)) << c.length;
    char* copy = os_current_dir_dup(pid);
    ASSERT_NE(copy, nullptr) << c.length;
    EXPECT_EQ(std::string(copy), cwd.substr(0, c.in_copy)) << c.length;
    free(copy);
    const std::string cut = "current directory of pid " + std::to_string(pid) + " cut to ";
    EXPECT_EQ(log.contains_at(3, "cap_process_impl_windows",
                              cut + std::to_string(c.in_record) + " bytes (full length " + std::to_string(c.length)),
              c.length > 1023)
        << c.length;
    // Both reads log into the same capture, so the kept length tells their lines apart: for 1024
    // the record reports 1023 and the copy 1022.
    EXPECT_EQ(log.contains(cut + std::to_string(c.in_copy) + " bytes"), c.length > 1022) << c.length;
    // A fresh pid for each case, since make cannot replace the links of an earlier one.
    ++pid;
  }
}

TEST_F(FakeProc, UnknownUserAndEmptyCommandLine) {
  // A user name that cannot be found leaves its field empty and the read still succeeds. The six
  // bytes are two arguments, "a" and "b c"; the second is quoted for its space.
  make(300, "300 (a) S 1", std::string("a\0b c\0", 6), "/bin/a", "/w", "54321", "1");
  process_info record{};
  LogCapture log;
  ASSERT_EQ(system_read_process(real(), 300, &record), 0);
  EXPECT_STREQ(record.user_name, "");
  EXPECT_STREQ(record.cmdline, "a \"b c\"");
  EXPECT_TRUE(log.contains("GetProcessUserName fail"));
  char name[33];
  EXPECT_EQ(real()->user_name(300, name, sizeof(name)), -1);

  make(301, "301 (a) S 1", "", "/bin/a", "/w", "0", "1");
  uint32_t misses = g_process_context.cmd_miss.get();
  // An empty command line, unlike a missing user, fails the read and adds one to cmd_miss.
  EXPECT_EQ(system_read_process(real(), 301, &record), -1);
  EXPECT_EQ(g_process_context.cmd_miss.get(), misses + 1);
  EXPECT_TRUE(log.contains("GetProcessCommandLineByProcessIdW fail."));
}

TEST_F(FakeProc, LogonSessionIsTheAuditSession) {
  make(10, "10 (a) S 1", std::string("a\0", 2), "/bin/a", "/", "0", "5");
  make(11, "11 (a) S 1", std::string("a\0", 2), "/bin/a", "/", "0", "4294967295");
  make(12, "12 (a) S 1", std::string("a\0", 2), "/bin/a", "/", "0", "7");
  struct Case {
    uint32_t session;
    int32_t result;
  };
  for (Case c : {Case{7, 0}, Case{5, 0}, Case{9, -1}, Case{0, -1}, Case{4294967295u, -1}}) {
    uint32_t id = 1111, type = 2222;
    EXPECT_EQ(real()->get_logon_session_info(c.session, &id, &type), c.result) << c.session;
    if (c.result == 0) {
      EXPECT_EQ(id, c.session);
      EXPECT_EQ(type, 2u);
    } else {
      EXPECT_EQ(id, 1111u);
      EXPECT_EQ(type, 2222u);
    }
  }
  // The process last found in session 7 has left it, and so has the session.
  make(13, "13 (a) S 1", std::string("a\0", 2), "/bin/a", "/", "0", "7");
  uint32_t id = 0, type = 0;
  ASSERT_EQ(real()->get_logon_session_info(7, &id, &type), 0);
  proc.file(12, "sessionid", "8");
  EXPECT_EQ(real()->get_logon_session_info(7, &id, &type), 0);  // pid 13 still runs in it
  proc.file(13, "sessionid", "8");
  EXPECT_EQ(real()->get_logon_session_info(7, &id, &type), -1);
  EXPECT_EQ(real()->get_logon_session_info(8, &id, &type), 0);
}

}  // namespace
