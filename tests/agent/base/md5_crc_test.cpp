// File MD5 against known vectors and a small reference implementation of
// our own; CRC-32 against its check value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kivbase.h"
#include "reference_md5.h"
#include "test_support.h"

namespace {

std::string file_md5(const std::string& path) {
  char out[33];
  std::memset(out, 'x', sizeof out);
  if (get_file_md5(path.c_str(), out, sizeof out) != 0) return "<error:" + std::string(out) + ">";
  return out;
}

TEST(FileMd5, KnownVectors) {
  kivtest::TempProgramDir dir;
  struct Case {
    std::string content;
    const char* md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kivtest::reference_md5(c.content), c.md5);  // the reference agrees with the published vectors
    dir.write_file("f.bin", c.content);
    EXPECT_EQ(file_md5(dir.path("f.bin")), c.md5) << c.content.size() << " bytes";
  }
}

TEST(FileMd5, FileOfSeveralMebibytesAcrossReadBlocks) {
  kivtest::TempProgramDir dir;
  std::string data(5 * 1024 * 1024 + 4097, '\0');
  uint32_t x = 12345;
  for (char& ch : data) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  dir.write_file("big.bin", data);
  EXPECT_EQ(file_md5(dir.path("big.bin")), kivtest::reference_md5(data));
}

TEST(FileMd5, FailuresEmptyTheOutput) {
  kivtest::TempProgramDir dir;
  dir.write_file("f.bin", "abc");
  char out[40];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(get_file_md5(dir.path("missing.bin").c_str(), out, sizeof out), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(get_file_md5(dir.bin().c_str(), out, sizeof out), -1);  // a directory
  EXPECT_EQ(get_file_md5(nullptr, out, sizeof out), -1);
  EXPECT_EQ(get_file_md5("", out, sizeof out), -1);
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(get_file_md5(dir.path("f.bin").c_str(), out, 32), -1);  // no room for the terminator
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], 'x');
  EXPECT_EQ(get_file_md5(dir.path("f.bin").c_str(), nullptr, 33), -1);
  EXPECT_EQ(get_file_md5(dir.path("f.bin").c_str(), out, 33), 0);
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Crc32, MatchesZlib) {
  EXPECT_EQ(dravek_crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(dravek_crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
  EXPECT_EQ(dravek_crc32("", 0), 0u);
  EXPECT_EQ(dravek_crc32(nullptr, 10), 0u);
  // Bytes after a zero count.
  EXPECT_NE(dravek_crc32("a\0b", 3), dravek_crc32("a\0c", 3));
}

}  // namespace
