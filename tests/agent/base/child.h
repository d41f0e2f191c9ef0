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
// The child's process id.
uint32_t child_pid(intptr_t child);
// Waits until the child has ended but leaves it unreaped (a zombie on Linux,
// an open handle on Windows), so its pid stays taken; wait_child reaps it.
bool wait_ended(intptr_t child);
// Ends the child and reaps it.
void kill_child(intptr_t child);

// Child mode: "--register-child <program dir> <name prefix> <count>" registers
// <prefix>0 ... <prefix><count-1>; the exit code is the number of failures.
int register_child(int argc, char** argv);
// Child mode: "--sleep-child <milliseconds>" sleeps, then exits with 0.
int sleep_child(int argc, char** argv);

}  // namespace basetest
