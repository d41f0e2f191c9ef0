#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "os/md5_fs.h"
#include "test_support.h"

namespace md5fstest {

extern const int64_t kFileTimeStep = 1;

bool set_mtime_ns(const std::string& path, int64_t ns) {
  // Rounded down to whole seconds, also before 1970, as timespec holds it.
  int64_t sec = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --sec;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), static_cast<long>(rest)}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

namespace {

int64_t coarse_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The limit holds for the bytes read, not only for the size the file gave
// when it was opened: a /proc file states size 0 and holds more.
TEST(Md5Fs, FileLargerThanItsStatedSizeStopsAtTheLimit) {
  const char* lying = "/proc/self/status";
  md5_file_status st{};
  ASSERT_EQ(md5_fs_stat(lying, &st), 0);
  ASSERT_TRUE(st.regular);
  unsigned char digest[16];
  const char* what = "";
  EXPECT_EQ(md5_fs_hash(lying, st.size + 16, nullptr, digest, &what), kMd5FsTooBig);
}

// A file rewritten in place to the same size, its modification time put
// back, still shows the change: its change time moved, and no one can put
// that back. Its old status is refused.
TEST(Md5Fs, RewrittenFileWithItsTimePutBackShowsANewChangeTime) {
  kivtest::TempProgramDir dir;
  dir.write_file("f.bin", "abcd");
  const std::string path = dir.path("f.bin");
  md5_file_status before{};
  ASSERT_EQ(md5_fs_stat(path.c_str(), &before), 0);
  // File times come from the coarse clock: once it has passed the old change
  // time, any change is stamped later.
  while (coarse_now_ns() <= before.ctime_ns) {
    const timespec pause = {0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "wxyz", 4, 0), 4);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(set_mtime_ns(path, before.mtime_ns));

  md5_file_status after{};
  ASSERT_EQ(md5_fs_stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.file_id, before.file_id);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.mtime_ns, before.mtime_ns);
  EXPECT_GT(after.ctime_ns, before.ctime_ns);
  EXPECT_FALSE(md5_fs_same_file(after, before));
  unsigned char digest[16];
  const char* what = "";
  EXPECT_EQ(md5_fs_hash(path.c_str(), 1024, &before, digest, &what), kMd5FsChanged);
}

}  // namespace
}  // namespace md5fstest
