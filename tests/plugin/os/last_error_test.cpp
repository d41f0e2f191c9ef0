// The plug-in reads the cause of a failed base-library call through its own
// OS seam (errno on Linux, GetLastError() on Windows): the base library must
// leave it there, also across its own log lines.
#include <gtest/gtest.h>

#include "kivbase.h"
#include "os/os.h"
#include "test_support.h"

namespace {

TEST(OsLastError, HoldsTheCauseOfAFailedBaseLibraryCall) {
  kivtest::LogCapture log;  // the failing calls log; that must not change the cause
  ASSERT_EQ(dll_get_addr(nullptr, "anything"), nullptr);
  const uint32_t bad_argument = os_last_error();
  EXPECT_NE(bad_argument, 0u);
  EXPECT_EQ(bad_argument, kiv_last_error());

  ASSERT_EQ(dll_open("kiv_no_such_library.dll"), nullptr);
  const uint32_t missing = os_last_error();
  EXPECT_NE(missing, 0u);
  EXPECT_EQ(missing, kiv_last_error());
  EXPECT_NE(missing, bad_argument);
}

}  // namespace
