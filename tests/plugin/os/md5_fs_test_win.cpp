#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "os/md5_fs.h"
#include "reference_md5.h"
#include "test_support.h"

namespace md5fstest {

extern const int64_t kFileTimeStep = 100;

namespace {

constexpr int64_t kTicksTo1970 = 116444736000000000;  // 100 ns steps from 1601 to 1970

// Sets the times given (null: left as they are) on the file's own handle.
bool set_times(const std::string& path, const FILETIME* created, const FILETIME* written) {
  HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = SetFileTime(h, created, nullptr, written) != 0;
  CloseHandle(h);
  return ok;
}

}  // namespace

bool set_mtime_ns(const std::string& path, int64_t ns) {
  const uint64_t ticks = static_cast<uint64_t>(ns / 100 + kTicksTo1970);
  FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  return set_times(path, nullptr, &written);
}

namespace {

// A file rewritten in place to the same size, its write and creation times
// put back, shows nothing of the change: the status the system gives is the
// old one, and a hash with it reads the new bytes. Only when the hash was
// taken tells such a file from an unchanged one.
TEST(Md5Fs, RewrittenFileWithItsTimesPutBackLooksUnchanged) {
  kivtest::TempProgramDir dir;
  dir.write_file("f.bin", "abcd");
  const std::string path = dir.path("f.bin");
  md5_file_status before{};
  ASSERT_EQ(md5_fs_stat(path.c_str(), &before), 0);
  FILETIME created{};
  FILETIME written{};
  {
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileTime(h, &created, nullptr, &written));
    CloseHandle(h);
  }
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, "wxyz", 4, &done, nullptr));
  EXPECT_EQ(done, 4u);
  CloseHandle(h);
  ASSERT_TRUE(set_times(path, &created, &written));

  md5_file_status after{};
  ASSERT_EQ(md5_fs_stat(path.c_str(), &after), 0);
  EXPECT_TRUE(md5_fs_same_file(after, before));
  unsigned char digest[16];
  const char* what = "";
  ASSERT_EQ(md5_fs_hash(path.c_str(), 1024, &before, digest, &what), 0);
  std::string hex;
  for (unsigned char b : digest) {
    static const char kHex[] = "0123456789abcdef";
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  EXPECT_EQ(hex, kivtest::reference_md5("wxyz"));
}

}  // namespace
}  // namespace md5fstest
