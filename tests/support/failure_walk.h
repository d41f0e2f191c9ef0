// Helpers of the stepped-failure tests, which fail the n-th allocation,
// system read or SQLite call of an operation for n = 0, 1, ... until the
// operation no longer reaches the failure point, and check after each step
// that the plug-in is still whole.
//
// Call from the test's own thread while no plug-in thread runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace kivtest {

// Whether proc_mutex, md5_mutex and fork_rwlock (those that were made) can
// be taken and given back by another thread within `wait_ms`: a lock an
// operation kept would block it. On failure that thread stays blocked, and
// every later call fails too.
bool context_locks_free(uint32_t wait_ms = 30000);

// What is wrong with the process table and the other bounded tables of
// g_process_context, or "" when nothing is: at most process_hash_size
// nodes, free nodes (pid 0) before the nodes in use, every node in use
// filed under its pid and nothing else in the table; the MD5 cache, the
// duplicate window and the parent relations within their limits.
std::string context_invariants_broken();

// The lines that report trouble: errors and failures, traces that say
// something failed, and the consumer's event line when it shows a text
// missing ("N/A").
std::vector<std::string> trouble_lines(const LogCapture& log);
// `lines` less one of each line of `usual` (what the same operation
// reports when nothing fails).
std::vector<std::string> lines_beyond(std::vector<std::string> lines, const std::vector<std::string>& usual);

// While one lives, the log shows nothing on the terminal (a walk writes
// hundreds of thousands of lines; the log sink still receives them all).
class QuietLog {
 public:
  QuietLog();
  ~QuietLog();
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// While one lives, cJSON takes its memory from the plug-in's allocation
// helper, so that a walk over the allocations of an event also fails the
// items of its message.
class JsonThroughAllocHelper {
 public:
  JsonThroughAllocHelper();
  ~JsonThroughAllocHelper();
  JsonThroughAllocHelper(const JsonThroughAllocHelper&) = delete;
  JsonThroughAllocHelper& operator=(const JsonThroughAllocHelper&) = delete;
};

}  // namespace kivtest
