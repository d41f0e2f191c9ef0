// Helpers of the stepped-failure tests, which fail the n-th allocation,
// system read or SQLite call of an operation for n = 0, 1, ... until the
// operation no longer reaches the failure point, and check after each step
// that the plug-in is still whole.
//
// Call from the test's own thread while no plug-in thread runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace kivtest {

class FakeReader;

// What a step fails: the plug-in's own allocations, the base library's
// hash-table allocations, or the reads of the OS seam (a FakeReader).
enum class failing { allocation, table_allocation, system_read };
// Only the n-th, or the n-th and every later one (table allocations fail
// only once).
enum class fail_mode { once, from_then_on };

// "allocation 12", "table allocation 3", "system read 40", for messages;
// with a mode, " (once)" or " (from then on)" after it.
std::string failure_point_name(failing what, int64_t n);
std::string failure_point_name(failing what, fail_mode mode, int64_t n);

// One failure point: made before the operation, it arms the n-th failure
// of its kind (a system read in `reader`, which may be null for the other
// kinds); finish() after the operation stops every failure and says
// whether the operation reached the point.
class FailurePoint {
 public:
  FailurePoint(failing what, fail_mode mode, int64_t n, FakeReader* reader = nullptr);
  ~FailurePoint();
  FailurePoint(const FailurePoint&) = delete;
  FailurePoint& operator=(const FailurePoint&) = delete;

  // Stops every failure and records what happened; returns reached().
  bool finish();
  // Whether the n-th failure happened.
  bool reached() const { return reached_; }
  // Whether a hash table was refused a growth (it keeps its buckets, and
  // has nothing to report).
  bool growth_refused() const { return growth_refused_; }
  // The system read that failed, "" when none did.
  const std::string& failed_read() const { return failed_read_; }

 private:
  failing what_;
  FakeReader* reader_;
  int64_t refused_;
  int64_t tables_refused_;
  int64_t growths_refused_;
  bool finished_ = false;
  bool reached_ = false;
  bool growth_refused_ = false;
  std::string failed_read_;
};

// Walks the failure points of an operation: `step(n)` fails its n-th
// point and checks the plug-in afterwards; it says whether the operation
// reached that point. First a run with a point no operation reaches learns
// what the operation reports anyway (`clean_run` is said if that run
// reached it); then n = 0, 1, ... until a step no longer reaches its point.
// Returns that n, the number of failure points (`limit` when the walk did
// not end, which is a failure too).
int64_t walk_failure_points(const std::function<bool(int64_t)>& step, int64_t limit, const char* clean_run);

// Expects the process table and the other bounded tables to keep their
// shape and no lock of the context to be held; `where` names the step.
void expect_context_whole(const std::string& where);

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
// Whether `log` holds a trouble line beyond those of `usual`: whether a
// failure was reported.
bool new_trouble_logged(const LogCapture& log, const std::vector<std::string>& usual);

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
