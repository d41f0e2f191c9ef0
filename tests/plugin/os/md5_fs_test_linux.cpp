#include <gtest/gtest.h>

#include "os/md5_fs.h"

// The limit holds for the bytes read, not only for the size the file gave
// when it was opened: a /proc file states size 0 and holds more.
TEST(Md5Fs, FileLargerThanItsStatedSizeStopsAtTheLimit) {
  const char* lying = "/proc/self/status";
  md5_file_status st{};
  ASSERT_EQ(md5_fs_stat(lying, &st), 0);
  ASSERT_TRUE(st.regular);
  unsigned char digest[16];
  const char* what = "";
  EXPECT_EQ(md5_fs_hash(lying, st.size + 16, digest, &what), kMd5FsTooBig);
}
