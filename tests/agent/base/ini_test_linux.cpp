// INI files on Linux: what is not a regular file of at most 1 MiB is refused
// at once, with the cause left in errno and kiv_last_error().
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "kivbase.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(IniLinux, OnlyRegularFilesOfAtMostOneMebibyteAreRead) {
  kivtest::TempProgramDir dir;
  const std::string fifo = dir.path("fifo.ini");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
  const std::string zero = dir.path("zero.ini");
  fs::create_symlink("/dev/zero", zero);
  const std::string folder = dir.path("folder.ini");
  fs::create_directory(folder);
  const std::string at_limit = dir.path("limit.ini");
  dir.write_file("limit.ini", "[s]\nk = v\n" + std::string((1u << 20) - 10, ';'));
  const std::string big = dir.path("big.ini");
  dir.write_file("big.ini", "[s]\nk = v\n" + std::string((1u << 20) - 9, ';'));

  struct Case {
    std::string path;
    int error;
  } refused[] = {{fifo, EINVAL}, {zero, EINVAL}, {folder, EISDIR}, {big, EFBIG}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(ini_file_load(c.path.c_str()), nullptr);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(kiv_last_error(), static_cast<uint32_t>(c.error));
  }
  ini_handle_t* h = ini_file_load(at_limit.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(ini_file_get(h, "s", "k"), "v");
  ini_file_free(h);
}

}  // namespace
