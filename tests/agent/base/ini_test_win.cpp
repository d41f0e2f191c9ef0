// INI files on Windows: device names and files larger than 1 MiB are
// refused at once, with the cause left in GetLastError().
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "kivbase.h"
#include "test_support.h"

namespace {

TEST(IniWindows, DevicesAndLargeFilesAreRefused) {
  kivtest::TempProgramDir dir;
  dir.write_file("big.ini", "[s]\nk = v\n" + std::string((1u << 20) - 9, ';'));
  dir.write_file("limit.ini", "[s]\nk = v\n" + std::string((1u << 20) - 10, ';'));
  for (const std::string& path : {std::string("NUL"), std::string("CON"), dir.path("big.ini"), dir.bin()}) {
    SCOPED_TRACE(path);
    SetLastError(0);
    EXPECT_EQ(ini_file_load(path.c_str()), nullptr);
    EXPECT_NE(GetLastError(), 0u);
  }
  ini_handle_t* h = ini_file_load(dir.path("limit.ini").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(ini_file_get(h, "s", "k"), "v");
  ini_file_free(h);
}

}  // namespace
