// The init export's handling of the thread handle, seen through the Linux
// handle calls of the runtime (Windows closes its HANDLE directly).
#include <gtest/gtest.h>

#include "cap_process_api.h"
#include "startup/entry.h"
#include "startup/entry_testing.h"
#include "fake_runtime.h"
#include "test_support.h"

namespace {

using kivtest::fake_runtime;

TEST(InitExportHandle, SuccessClosesTheHandleWithoutTerminating) {
  fake_runtime().reset();
  EXPECT_EQ(mur_cap_process_init(), 0);
  EXPECT_EQ(fake_runtime().handle_close_calls, 1);
  EXPECT_EQ(fake_runtime().closed_handle, fake_runtime().thread_handle);
  EXPECT_EQ(fake_runtime().terminate_calls, 0);
}

TEST(InitExportHandle, FailureWithoutHandleClosesNothing) {
  fake_runtime().reset();
  fake_runtime().create_thread_result = 2;
  fake_runtime().create_thread_gives_handle = false;
  EXPECT_EQ(mur_cap_process_init(), 0);
  EXPECT_EQ(fake_runtime().handle_close_calls, 0);
  EXPECT_EQ(fake_runtime().terminate_calls, 0);
}

// The real module-switch library of the program directory. Linux only: on
// Windows the library's watcher thread holds the test process at exit.
TEST(ModuleSwitchRecord, FoundOnceAndKept) {
  kivtest::LogCapture log;
  get_ms_conf_set(nullptr);
  const ms_conf* found = get_ms_conf();
  ASSERT_NE(found, nullptr) << "mur_module_switch.1 of the program directory";
  log.clear();
  EXPECT_EQ(get_ms_conf(), found);
  EXPECT_FALSE(log.contains("module_switch"));
  get_ms_conf_set(nullptr);
}

// Linux keeps the low 8 bits of the exit code: 1002 arrives as 234.
TEST(InitExportDeathTest, FailureWithHandleEndsTheProcessWith1002) {
  EXPECT_EXIT(
      {
        fake_runtime().reset();
        fake_runtime().create_thread_result = 1;
        mur_cap_process_init();
      },
      ::testing::ExitedWithCode(1002 & 0xFF), "create cap_process error");
}

}  // namespace
