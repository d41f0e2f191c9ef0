// The MD5 database under faults of the file system, made for real: a full
// file system (a small tmpfs in a mount namespace of the test's own), a
// file made immutable, and a program directory reached through a link.
// Each needs root and a kernel that allows it; the test says so and skips
// where it does not.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_runtime.h"
#include "md5_fixture.h"
#include "startup/resources.h"

namespace md5test {
namespace {

namespace fs = std::filesystem;

using Md5DbFaults = Md5Test;

// A tmpfs of `bytes` over `dir` in a mount namespace of this thread's own
// (the test's thread makes every SQLite call), unmounted at the end.
struct small_tmpfs {
  small_tmpfs(const std::string& dir, size_t bytes) : dir(dir) {
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    // Nothing mounted here reaches the namespace the test was started in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("making / private: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted = true;
  }
  ~small_tmpfs() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
  std::string dir;
  std::string why;
  bool mounted = false;
};

// Writes `path` until the file system is full; whether it filled.
bool fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char block[4096] = {};
  bool full = false;
  for (int i = 0; i < 100000; ++i) {
    if (::write(fd, block, sizeof block) < 0) {
      full = errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  return full;
}

// The immutable flag on a file, taken off again however the test ends.
struct immutable_file {
  explicit immutable_file(const std::string& path) : path(path) { set = change(true); }
  ~immutable_file() { clear(); }
  void clear() {
    if (set) change(false);
    set = false;
  }
  bool change(bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      why = std::strerror(errno);
      return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!done) why = std::strerror(errno);
    ::close(fd);
    return done;
  }
  std::string path;
  std::string why;
  bool set = false;
};

// A full file system takes no store: each is skipped and counted, the
// connection stays and lookups are still served; once space is freed the
// next store lands.
TEST_F(Md5DbFaults, FullFileSystemSkipsStoresUntilSpaceIsFreed) {
  const std::string data = dir.path("var/data");
  fs::create_directories(data);
  small_tmpfs tmpfs(data, 256 * 1024);
  if (!tmpfs.mounted) GTEST_SKIP() << "no small tmpfs here (" << tmpfs.why << ")";
  open_db();
  const std::string a = file("a.bin", "abc");
  const std::string b = file("b.bin", "The quick brown fox jumps over the lazy dog");
  ASSERT_EQ(ask(a).new_file, 1u);
  ASSERT_TRUE(read_row(a).found);
  const std::string filler = data + "/filler";
  ASSERT_TRUE(fill(filler)) << "the tmpfs did not fill";

  kivtest::LogCapture log;
  EXPECT_EQ(ask(b).md5, kMd5Fox);
  EXPECT_TRUE(log.contains("sqlite error code:13"));
  EXPECT_EQ(g_process_context.md5_db_skipped.get(), 1u);  // the store
  ASSERT_NE(g_process_context.md5_db, nullptr);
  fresh_memory();
  EXPECT_EQ(ask(a).new_file, 0u);  // a lookup is still served
  EXPECT_FALSE(read_row(b).found);

  fs::remove(filler);
  fresh_memory();
  EXPECT_EQ(ask(b).new_file, 1u);
  EXPECT_TRUE(read_row(b).found);
  EXPECT_EQ(g_process_context.md5_db_skipped.get(), 1u);
  EXPECT_FALSE(fs::exists(backup_path()));
  md5_db_destroy(&g_process_context.md5_db);
}

// A healthy file that cannot be written (immutable) is no damage: it is not
// moved aside, it opens for reading and serves its rows, the stores are
// skipped and counted, and the periodic pass after the flag went opens it
// for writing again.
TEST_F(Md5DbFaults, ImmutableFileServesItsRowsAndIsNotMovedAside) {
  open_db();
  const std::string a = file("a.bin", "abc");
  const std::string b = file("b.bin", "The quick brown fox jumps over the lazy dog");
  ASSERT_EQ(ask(a).new_file, 1u);
  md5_db_destroy(&g_process_context.md5_db);
  fresh_memory();
  immutable_file frozen(db_path());
  if (!frozen.set) GTEST_SKIP() << "chattr +i is refused here (" << frozen.why << ")";
  kivtest::fake_runtime().reset();

  kivtest::LogCapture log;
  ASSERT_EQ(MD5_db_create(&g_process_context.md5_db, true), 0);
  EXPECT_TRUE(log.contains("get md5 db size:1"));
  EXPECT_EQ(ask(a).new_file, 0u);  // served by its row
  EXPECT_EQ(ask(b).md5, kMd5Fox);
  EXPECT_TRUE(log.contains("sqlite error code:8"));
  EXPECT_FALSE(log.contains("db damaged!"));
  EXPECT_EQ(g_process_context.md5_db_skipped.get(), 1u);
  update_timer_cb(nullptr);  // still immutable: the connection stays
  ASSERT_NE(g_process_context.md5_db, nullptr);
  fresh_memory();
  EXPECT_EQ(ask(a).new_file, 0u);

  frozen.clear();
  update_timer_cb(nullptr);
  fresh_memory();
  EXPECT_EQ(ask(b).new_file, 1u);
  EXPECT_TRUE(read_row(b).found);
  EXPECT_TRUE(read_row(a).found);
  EXPECT_FALSE(fs::exists(backup_path()));
  EXPECT_EQ(g_process_context.md5_db_skipped.get(), 1u);
}

// A program directory reached through a link (an installation under a
// linked, versioned directory) keeps its database across opens; a link at
// the database's own name is still refused and never written through.
TEST_F(Md5DbFaults, LinkedProgramDirectoryKeepsItsDatabase) {
  const std::string real = dir.path("release-1");
  const std::string linked = dir.path("current");
  fs::create_directories(real + "/bin");
  fs::create_directory_symlink(real, linked);
  kivtest::set_env("KIV_PROGRAM_DIR", (linked + "/bin").c_str());
  kivtest::LogCapture log;
  EXPECT_EQ(MD5_db_create(&g_process_context.md5_db, true), 0);
  ASSERT_NE(g_process_context.md5_db, nullptr);
  md5_row row{};
  std::memcpy(row.md5, kMd5Abc, 32);
  md5_db_insert("/p", 2, row);
  md5_db_destroy(&g_process_context.md5_db);
  EXPECT_EQ(MD5_db_create(&g_process_context.md5_db, true), 0);
  EXPECT_EQ(md5_raw_num.load(), 1);
  md5_row found{};
  EXPECT_EQ(md5_db_search("/p", 2, &found), 0);
  EXPECT_STREQ(found.md5, kMd5Abc);
  EXPECT_FALSE(log.contains("open db failed"));
  EXPECT_TRUE(fs::is_regular_file(real + "/var/data/md5_db.db"));
  EXPECT_FALSE(fs::exists(real + "/var/data/md5_db.db.bak"));
  md5_db_destroy(&g_process_context.md5_db);

  // A link at the name itself, to a file outside.
  const std::string victim = dir.path("victim");
  std::ofstream(victim) << "victim";
  fs::remove(real + "/var/data/md5_db.db");
  fs::create_symlink(victim, real + "/var/data/md5_db.db");
  log.clear();
  EXPECT_NE(MD5_db_create(&g_process_context.md5_db, true), 0);
  EXPECT_EQ(g_process_context.md5_db, nullptr);
  EXPECT_TRUE(log.contains("open db failed,path="));
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "victim");
  EXPECT_TRUE(fs::is_symlink(real + "/var/data/md5_db.db.bak"));  // moved aside, not followed
  kivtest::set_env("KIV_PROGRAM_DIR", dir.bin().c_str());
}

}  // namespace
}  // namespace md5test
