/*
 * Runs the tests, unless child_main handles the arguments as a helper and gives the exit code.
 */
#include <gtest/gtest.h>

#include "child_process.h"

int main(int argc, char** argv) {
  if (const int helper = itest::child_main(argc, argv); helper != -1) return helper;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
