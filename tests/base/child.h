// The test executable run as a child process (cross-process tests), and the
// platform helpers around it. Called from the test's own thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace basetest {

// The running test executable's full path.
std::string self_path();
// Starts this executable with `args` (after argv[0]); 0 on failure.
intptr_t spawn_self(const std::vector<std::string>& args);
// Waits for the child and gives its exit code (-1 on failure).
int wait_child(intptr_t child);

// Child mode: "--register-child <program dir> <name prefix> <count>" registers
// <prefix>0 ... <prefix><count-1>; the exit code is the number of failures.
int register_child(int argc, char** argv);

}  // namespace basetest
