// dll_open and friends with the small kiv_testlib library, found by its
// ".dll" name in the program directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "child.h"
#include "kivbase.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The test library's file beside this executable (".so" or ".dll").
fs::path testlib_file() {
  fs::path dir = fs::path(basetest::self_path()).parent_path();
  return fs::exists(dir / "kiv_testlib.dll") ? dir / "kiv_testlib.dll" : dir / "kiv_testlib.so";
}

using answer_fn = int (*)();

answer_fn answer_of(void* h) {
  void* addr = dll_get_addr(h, "kiv_testlib_answer");
  return reinterpret_cast<answer_fn>(addr);
}

TEST(Dll, OpensByDllNameFromTheExecutablesDirectory) {
  kivtest::TempProgramDir dir;  // restores the variable afterwards
  kivtest::unset_env("KIV_PROGRAM_DIR");
  ASSERT_TRUE(fs::exists(testlib_file()));
  void* h = dll_open("kiv_testlib.dll");
  ASSERT_NE(h, nullptr) << kiv_last_error();
  answer_fn answer = answer_of(h);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(dll_close(h), 0);
}

TEST(Dll, ProgramDirectoryFromTheVariableComesFirst) {
  kivtest::TempProgramDir dir;
  std::string ext = testlib_file().extension().string();
  fs::copy_file(testlib_file(), fs::path(dir.bin()) / ("kiv_copied" + ext));
  void* h = dll_open("kiv_copied.dll");
  ASSERT_NE(h, nullptr) << kiv_last_error();
  answer_fn answer = answer_of(h);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(dll_close(h), 0);
}

TEST(Dll, FailuresLeaveACause) {
  kivtest::TempProgramDir dir;
  kivtest::LogCapture capture;
  EXPECT_EQ(dll_open("kiv_no_such_library.dll"), nullptr);
  EXPECT_NE(kiv_last_error(), 0u);
  EXPECT_TRUE(capture.contains_at(3, "kivbase", "kiv_no_such_library"));

  kivtest::unset_env("KIV_PROGRAM_DIR");
  void* h = dll_open("kiv_testlib.dll");
  ASSERT_NE(h, nullptr);
  capture.clear();
  EXPECT_EQ(dll_get_addr(h, "kiv_no_such_symbol"), nullptr);
  EXPECT_NE(kiv_last_error(), 0u);
  EXPECT_TRUE(capture.contains_at(3, "kivbase", "kiv_no_such_symbol"));
  EXPECT_EQ(dll_close(h), 0);

  EXPECT_EQ(dll_open(nullptr), nullptr);
  EXPECT_NE(kiv_last_error(), 0u);
  EXPECT_EQ(dll_open(""), nullptr);
  EXPECT_EQ(dll_get_addr(nullptr, "x"), nullptr);
  EXPECT_NE(kiv_last_error(), 0u);
  EXPECT_EQ(dll_close(nullptr), -1);
  EXPECT_NE(kiv_last_error(), 0u);
}

}  // namespace
