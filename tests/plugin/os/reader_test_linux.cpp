// The Linux process reader: against real child processes (known argv,
// directory and uid), and against a /proc tree the test makes for the edges
// a real process cannot easily show.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "os/os.h"
#include "process/system_read.h"
#include "os/reader_linux.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kivtest::LogCapture;

constexpr uid_t k_child_uid = 65534;

std::string user_of_uid(uid_t uid) {
  passwd* p = getpwuid(uid);
  return p != nullptr ? p->pw_name : "";
}

// A child in its own process group running `sh -c "sleep 30; :" <args>` in
// `dir`, as k_child_uid when the test runs as root. The constructor returns
// once the exec has happened.
class Child {
 public:
  Child(const std::string& dir, const std::vector<std::string>& extra) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      close(fds[0]);
      if (chdir(dir.c_str()) != 0) _exit(120);
      if (geteuid() == 0 && setuid(k_child_uid) != 0) _exit(121);
      std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                                 const_cast<char*>("sleep 30; :")};
      for (const std::string& a : extra) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv("/bin/sh", argv.data());
      _exit(122);
    }
    close(fds[1]);
    char byte;
    while (read(fds[0], &byte, 1) > 0) {
    }
    close(fds[0]);  // closed by the exec
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/reader_test_XXXXXX";
    path_ = mkdtemp(tmpl);
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const process_reader* real() { return os_real_reader(); }

TEST(LinuxReader, ReadsEveryFieldOfARealChild) {
  TempDir dir;
  Child child(dir.path(), {"plain", "a b", "q\"x", "back\\slash\\", "tab\there", "", "end\\ "});
  ASSERT_GT(child.pid(), 0);
  process_info record{};
  record.pid = child.pid();
  ASSERT_EQ(system_read_process(real(), child.pid(), &record), 0);
  EXPECT_EQ(record.ppid, getpid());
  EXPECT_EQ(std::string(record.path), fs::canonical("/bin/sh").string());
  EXPECT_STREQ(record.cmdline, R"(sh -c "sleep 30; :" plain "a b" "q\"x" back\slash\ "tab	here" "" "end\ ")");
  EXPECT_EQ(std::string(record.cur_path), dir.path());
  EXPECT_EQ(std::string(record.user_name), user_of_uid(geteuid() == 0 ? k_child_uid : geteuid()));

  uint32_t ppid = 0;
  EXPECT_EQ(real()->get_process_parentid(static_cast<uint32_t>(child.pid()), &ppid), 0);
  EXPECT_EQ(ppid, static_cast<uint32_t>(getpid()));
  char buffer[1024];
  ASSERT_EQ(real()->image_path(static_cast<uint32_t>(child.pid()), buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, record.path);
  ASSERT_EQ(real()->user_name(static_cast<uint32_t>(child.pid()), buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, record.user_name);
  char* cwd = os_current_dir_dup(static_cast<uint32_t>(child.pid()));
  ASSERT_NE(cwd, nullptr);
  EXPECT_EQ(std::string(cwd), dir.path());
  free(cwd);
}

TEST(LinuxReader, QuotesABackslashBeforeAQuoteAndKeepsNonAscii) {
  TempDir dir;
  Child child(dir.path(), {"x\\\"y", "a b\\", "h\xc3\xa9llo w\xc3\xb6rld", "\xe6\x97\xa5\xe6\x9c\xac"});
  process_info record{};
  ASSERT_EQ(system_read_process(real(), child.pid(), &record), 0);
  EXPECT_STREQ(record.cmdline,
               "sh -c \"sleep 30; :\" \"x\\\\\\\"y\" \"a b\\\\\" \"h\xc3\xa9llo w\xc3\xb6rld\" \xe6\x97\xa5\xe6\x9c\xac");
}

// "sh -c \"sleep 30; :\" " is 20 bytes; the pad makes the rest. A command
// line too long for the record keeps its first 1023 bytes, cut at a whole
// character, and the record is given out all the same.
TEST(LinuxReader, LongCommandLineKeepsItsLongestFittingPrefix) {
  TempDir dir;
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t full;  // bytes of the whole command line
    size_t kept;
  };
  const Case cases[] = {
      {"1022", {std::string(1002, 'p')}, 1022, 1022},
      {"1023", {std::string(1003, 'p')}, 1023, 1023},
      {"1024", {std::string(1004, 'p')}, 1024, 1023},
      // Two arguments: one alone may not exceed 128 KiB.
      {"128 KiB", {std::string(65535, 'p'), std::string(65516, 'q')}, 131072, 1023},
      {"two-byte character across the limit", {std::string(1002, 'p') + e_acute}, 1024, 1022},
  };
  for (const Case& c : cases) {
    Child child(dir.path(), c.args);
    ASSERT_GT(child.pid(), 0) << c.name;
    process_info record{};
    uint32_t misses = g_process_context.cmd_miss.get();
    LogCapture log;
    ASSERT_EQ(system_read_process(real(), child.pid(), &record), 0) << c.name;
    std::string expected = "sh -c \"sleep 30; :\"";
    for (const std::string& a : c.args) expected += " " + a;
    ASSERT_EQ(expected.size(), c.full) << c.name;
    EXPECT_EQ(std::string(record.cmdline), expected.substr(0, c.kept)) << c.name;
    EXPECT_EQ(g_process_context.cmd_miss.get(), misses) << c.name;
    EXPECT_TRUE(log.contains("READ PROC: PID " + std::to_string(child.pid()))) << c.name;
    const std::string cut_line = "command line of pid " + std::to_string(child.pid()) + " cut to " +
                                 std::to_string(c.kept) + " bytes (full length " + std::to_string(c.full) + " bytes)";
    EXPECT_EQ(log.contains_at(3, "cap_process_impl_windows", cut_line), c.full > 1023) << c.name;
  }
}

// Bytes that are not UTF-8 in the arguments and the directory become U+FFFD,
// each of them, so that every text can go into a message as it is.
TEST(LinuxReader, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  TempDir base;
  const std::string dir = base.path() + "/d\xff\xfe" "e\xc3";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  Child child(dir, {"x\x80y", "\xe6\x97\xa5\xe6\x97"});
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
  child.stop();
  rmdir(dir.c_str());
}

TEST(LinuxReader, ExitedProcessFails) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  process_info record{};
  LogCapture log;
  EXPECT_EQ(system_read_process(real(), pid, &record), -1);
  EXPECT_TRUE(log.contains("get_process_parentid fail."));
  EXPECT_TRUE(log.contains("GetProcessImageFileNameByPid fail."));
  char buffer[64];
  EXPECT_EQ(real()->image_path(static_cast<uint32_t>(pid), buffer, sizeof(buffer)), -1);
  EXPECT_EQ(os_current_dir_dup(static_cast<uint32_t>(pid)), nullptr);
  uint32_t ppid = 99;
  EXPECT_EQ(real()->get_process_parentid(static_cast<uint32_t>(pid), &ppid), -1);
  EXPECT_EQ(ppid, 99u);
}

TEST(LinuxReader, IdleAndSystemPidsFailWithoutTouchingTheRecord) {
  for (int32_t pid : {0, 4}) {
    process_info record;
    std::memset(&record, 0x5A, sizeof(record));
    LogCapture log;
    EXPECT_EQ(system_read_process(real(), pid, &record), -1);
    EXPECT_TRUE(log.entries().empty());
    for (size_t i = 0; i < sizeof(record); ++i) ASSERT_EQ(reinterpret_cast<unsigned char*>(&record)[i], 0x5A);
  }
}

// A /proc tree made by the test.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override { os_linux_set_proc_root(root.path().c_str()); }
  void TearDown() override { os_linux_set_proc_root(nullptr); }

  void make(uint32_t pid, const std::string& stat, const std::string& cmdline, const std::string& exe,
            const std::string& cwd, const std::string& uid, const std::string& session) {
    fs::path dir = fs::path(root.path()) / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "stat") << stat;
    std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(dir / "status") << "Name:\tx\nUmask:\t0022\nUid:\t" << uid << "\t0\t0\t0\n";
    std::ofstream(dir / "sessionid") << session;
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
    if (!cwd.empty()) fs::create_symlink(cwd, dir / "cwd");
  }

  TempDir root;
};

TEST_F(FakeProc, ParentIsTakenAfterTheLastParenthesis) {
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
    EXPECT_EQ(log.contains(cut + std::to_string(c.in_copy) + " bytes"), c.length > 1022) << c.length;
    ++pid;
  }
}

TEST_F(FakeProc, UnknownUserAndEmptyCommandLine) {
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
}

}  // namespace
