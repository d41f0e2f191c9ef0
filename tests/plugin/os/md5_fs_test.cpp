// The file hashing primitive of the OS seam, and the status it holds the
// opened file to: which file it is, its size and its times.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "os/md5_fs.h"
#include "reference_md5.h"
#include "test_support.h"

namespace md5fstest {

// Per OS (md5_fs_test_<os>.cpp): sets the file's modification time to `ns`
// since 1970, a multiple of kFileTimeStep.
bool set_mtime_ns(const std::string& path, int64_t ns);
// The finest step of a file time: 1 ns on Linux, 100 ns on Windows.
extern const int64_t kFileTimeStep;

namespace {

std::string hex(const unsigned char (&digest)[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

md5_file_status status(const std::string& path) {
  md5_file_status st{};
  EXPECT_EQ(md5_fs_stat(path.c_str(), &st), 0) << path;
  return st;
}

constexpr int64_t kSubSecond = 1600000000LL * 1000000000 + 123456789;  // 2020, with nanoseconds

// Hashing stops at the limit it is given: a file one byte over is refused.
TEST(Md5Fs, HashStopsAtTheLimit) {
  kivtest::TempProgramDir dir;
  dir.write_file("f.bin", "abcd");
  const std::string path = dir.path("f.bin");
  unsigned char digest[16];
  const char* what = "";
  EXPECT_EQ(md5_fs_hash(path.c_str(), 3, nullptr, digest, &what), kMd5FsTooBig);
  ASSERT_EQ(md5_fs_hash(path.c_str(), 4, nullptr, digest, &what), 0);
  EXPECT_EQ(hex(digest), kivtest::reference_md5("abcd"));
}

// A file's status taken twice names the same file, and hashing with it
// reads that file.
TEST(Md5Fs, StatusTakenTwiceIsTheSameFile) {
  kivtest::TempProgramDir dir;
  dir.write_file("f.bin", "abcd");
  const std::string path = dir.path("f.bin");
  const md5_file_status first = status(path);
  const md5_file_status second = status(path);
  EXPECT_TRUE(first.regular);
  EXPECT_EQ(first.size, 4);
  EXPECT_NE(first.file_id, 0u);
  EXPECT_TRUE(md5_fs_same_file(first, second));
  unsigned char digest[16];
  const char* what = "";
  ASSERT_EQ(md5_fs_hash(path.c_str(), 4, &first, digest, &what), 0);
  EXPECT_EQ(hex(digest), kivtest::reference_md5("abcd"));
}

// Two files of the same content, size and modification time are still two
// files: the status of one does not let the other be hashed in its name.
TEST(Md5Fs, OtherFileWithTheSameContentAndTimesIsAnotherFile) {
  kivtest::TempProgramDir dir;
  dir.write_file("a.bin", "abcd");
  dir.write_file("b.bin", "abcd");
  const std::string a_path = dir.path("a.bin");
  const std::string b_path = dir.path("b.bin");
  const int64_t mtime = kSubSecond / kFileTimeStep * kFileTimeStep;
  ASSERT_TRUE(set_mtime_ns(a_path, mtime));
  ASSERT_TRUE(set_mtime_ns(b_path, mtime));
  const md5_file_status a = status(a_path);
  const md5_file_status b = status(b_path);
  EXPECT_EQ(a.device, b.device);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.mtime_ns, b.mtime_ns);
  EXPECT_NE(a.file_id, b.file_id);
  EXPECT_FALSE(md5_fs_same_file(a, b));
  unsigned char digest[16];
  const char* what = "";
  EXPECT_EQ(md5_fs_hash(b_path.c_str(), 1024, &a, digest, &what), kMd5FsChanged);
}

// A file renamed over the path after its status was taken is refused
// without being read, though it has the size and modification time of the
// one it replaced: its MD5 would be stored for the file that is gone.
TEST(Md5Fs, FileRenamedOverThePathIsRefused) {
  kivtest::TempProgramDir dir;
  dir.write_file("f.bin", "abcd");
  dir.write_file("new.bin", "wxyz");
  const std::string path = dir.path("f.bin");
  const int64_t mtime = kSubSecond / kFileTimeStep * kFileTimeStep;
  ASSERT_TRUE(set_mtime_ns(path, mtime));
  ASSERT_TRUE(set_mtime_ns(dir.path("new.bin"), mtime));
  const md5_file_status before = status(path);
  std::filesystem::rename(dir.path("new.bin"), path);

  unsigned char digest[16];
  std::memset(digest, 0xA5, sizeof digest);
  const char* what = "";
  EXPECT_EQ(md5_fs_hash(path.c_str(), 1024, &before, digest, &what), kMd5FsChanged);
  for (unsigned char b : digest) EXPECT_EQ(b, 0xA5);
  EXPECT_STRNE(what, "");

  // The file now there, with its own status, is hashed.
  const md5_file_status after = status(path);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.mtime_ns, before.mtime_ns);
  ASSERT_EQ(md5_fs_hash(path.c_str(), 1024, &after, digest, &what), 0);
  EXPECT_EQ(hex(digest), kivtest::reference_md5("wxyz"));
}

// A modification time keeps its sub-second digits to the OS's step, and its
// whole seconds round down, also before 1970 and beyond 32 bits.
TEST(Md5Fs, TimesKeepTheirSubSecondDigits) {
  struct time_case {
    int64_t ns;
    int64_t seconds;
  };
  const time_case cases[] = {
      {kSubSecond / kFileTimeStep * kFileTimeStep, 1600000000},
      {-1500000000, -2},                                         // 1969-12-31 23:59:58.5
      {4102444800LL * 1000000000 + 999999900, 4102444800LL},  // 2100, the last step of its first second
  };
  kivtest::TempProgramDir dir;
  dir.write_file("f.bin", "abcd");
  const std::string path = dir.path("f.bin");
  for (const time_case& c : cases) {
    SCOPED_TRACE(c.ns);
    ASSERT_TRUE(set_mtime_ns(path, c.ns));
    const md5_file_status st = status(path);
    EXPECT_EQ(st.mtime_ns, c.ns);
    EXPECT_EQ(st.mtime, c.seconds);
  }
}

// A missing file (or directory above it) is ENOENT, as the C library says;
// a directory is there but not regular.
TEST(Md5Fs, StatusOfAMissingFileAndOfADirectory) {
  kivtest::TempProgramDir dir;
  md5_file_status st{};
  EXPECT_EQ(md5_fs_stat(dir.path("none.bin").c_str(), &st), ENOENT);
  EXPECT_EQ(md5_fs_stat(dir.path("none/f.bin").c_str(), &st), ENOENT);
  ASSERT_EQ(md5_fs_stat(dir.root().c_str(), &st), 0);
  EXPECT_FALSE(st.regular);
}

}  // namespace
}  // namespace md5fstest
