// The file hashing primitive of the OS seam.
#include <gtest/gtest.h>

#include <string>

#include "os/md5_fs.h"
#include "reference_md5.h"
#include "test_support.h"

// Hashing stops at the limit it is given: a file one byte over is refused.
TEST(Md5Fs, HashStopsAtTheLimit) {
  kivtest::TempProgramDir dir;
  dir.write_file("f.bin", "abcd");
  const std::string path = dir.path("f.bin");
  unsigned char digest[16];
  const char* what = "";
  EXPECT_EQ(md5_fs_hash(path.c_str(), 3, digest, &what), kMd5FsTooBig);
  ASSERT_EQ(md5_fs_hash(path.c_str(), 4, digest, &what), 0);
  std::string hex;
  for (unsigned char b : digest) {
    static const char kHex[] = "0123456789abcdef";
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  EXPECT_EQ(hex, kivtest::reference_md5("abcd"));
}
