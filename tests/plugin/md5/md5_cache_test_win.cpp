// A file that changes without its status showing it: on Windows a writer can
// put the write and creation times back after rewriting a file in place,
// and nothing else of the status tells the change. An MD5 stored within the
// second of the file's last change must not be served again.
#include <windows.h>

#include <string>

#include "md5_fixture.h"
#include "os/md5_fs.h"
#include "reference_md5.h"

namespace md5test {
namespace {

using Md5CacheWin = Md5Test;

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kTicksTo1970 = 116444736000000000;  // 100 ns steps from 1601 to 1970

FILETIME filetime(int64_t ns) {
  const uint64_t ticks = static_cast<uint64_t>(ns / 100 + kTicksTo1970);
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Sets the write and creation times on the file's own handle.
bool set_times(const std::string& path, const FILETIME& stamp) {
  HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = SetFileTime(h, &stamp, nullptr, &stamp) != 0;
  CloseHandle(h);
  return ok;
}

TEST_F(Md5CacheWin, FileRewrittenWithItsTimesPutBackIsHashedAgain) {
  open_db();
  dir.write_file("files/a.bin", "abcd");
  const std::string path = dir.path("files/a.bin");
  // The file stamped with the clock's time, then hashed within that same
  // second: tried again in the rare case that a second ended in between
  // (the new stamp is a new status, so the MD5 is stored again).
  FILETIME stamp{};
  bool same_second = false;
  for (int attempt = 0; attempt < 20 && !same_second; ++attempt) {
    const int64_t now = md5_fs_now_ns();
    stamp = filetime(now);
    ASSERT_TRUE(set_times(path, stamp));
    answer first = ask(path);
    ASSERT_EQ(first.rc, 0);
    ASSERT_EQ(first.md5, kivtest::reference_md5("abcd"));
    same_second = md5_fs_now_ns() / kNsPerSec == now / kNsPerSec;
  }
  ASSERT_TRUE(same_second);

  // Other bytes of the same size, then the old times back, exactly: the
  // status is the one the MD5 was stored with.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, "wxyz", 4, &done, nullptr));
  EXPECT_EQ(done, 4u);
  CloseHandle(h);
  ASSERT_TRUE(set_times(path, stamp));

  answer second = ask(path);
  EXPECT_EQ(second.rc, 0);
  EXPECT_EQ(second.md5, kivtest::reference_md5("wxyz"));
  EXPECT_EQ(read_row(path).md5, kivtest::reference_md5("wxyz"));
}

}  // namespace
}  // namespace md5test
