// test_base's entry: GoogleTest, or a child mode the tests start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "child.h"
#include "kivbase.h"
#include "test_support.h"

namespace basetest {

int register_child(int argc, char** argv) {
  if (argc != 5) return 100;
  kivtest::set_env("KIV_PROGRAM_DIR", argv[2]);
  int count = std::stoi(argv[4]);
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    std::string name = std::string(argv[3]) + std::to_string(i);
    if (reg_module(name.c_str(), 60) != 0) ++failures;
  }
  return failures;
}

int sleep_child(int argc, char** argv) {
  if (argc != 3) return 100;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[2])));
  return 0;
}

}  // namespace basetest

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--register-child") == 0) return basetest::register_child(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--sleep-child") == 0) return basetest::sleep_child(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
