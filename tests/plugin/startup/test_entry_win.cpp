// The init export's fatal path on Windows, where the exit code arrives whole.
#include <gtest/gtest.h>

#include "cap_process_api.h"
#include "fake_runtime.h"

namespace {

using kivtest::fake_runtime;

TEST(InitExportDeathTest, FailureWithHandleEndsTheProcessWith1002) {
  EXPECT_EXIT(
      {
        fake_runtime().reset();
        fake_runtime().create_thread_result = 1;
        mur_cap_process_init();
      },
      ::testing::ExitedWithCode(1002), "");
}

}  // namespace
