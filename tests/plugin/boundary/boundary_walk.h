// The walk of the boundary tests: a call across the C boundary with its
// n-th C++-library allocation failing, for n = 0, 1, ... until the call no
// longer reaches the failure point. At each step nothing may escape the
// call, what came of it is either what a call without failures gives or
// told by a level-0 line, and the plug-in stays whole.
//
// Test thread only, while no plug-in thread runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>
#include <string>

#include "core/log_testing.h"
#include "failure_walk.h"
#include "new_failure.h"
#include "test_support.h"

namespace kivtest {

// Whether `log` holds the level-0 line of a guard that caught a failed
// allocation ("<entry>: out of memory", perhaps after the limiter's count).
inline bool out_of_memory_told(const LogCapture& log) {
  for (const LogCapture::Entry& e : log.entries()) {
    if (e.level == 0 && e.message.find(": out of memory") != std::string::npos) return true;
  }
  return false;
}

class BoundaryWalk {
 public:
  // `entry` names the call in messages. `call` makes the call, keeping
  // what it gives where it needs no allocation; `describe`, run after it
  // with no failure armed, tells what came of it as a text (a result, the
  // fields it filled, the state it left). `prepare`, run before each step
  // with no failure armed, gives the call a fresh start.
  BoundaryWalk(std::string entry, std::function<void()> call, std::function<std::string()> describe,
               std::function<void()> prepare = {})
      : entry_(std::move(entry)), call_(std::move(call)), describe_(std::move(describe)), prepare_(std::move(prepare)) {}

  // Walks every failure point; the number of them (`limit` when the walk
  // did not end, a failure too).
  int64_t run(int64_t limit = 2000) {
    return walk_failure_points([this](int64_t n) { return step(n); }, limit, clean_run_name().c_str());
  }

  // What the call gave without failures.
  const std::string& clean() const { return clean_; }

 private:
  std::string clean_run_name() const { return entry_ + " without failures"; }

  bool step(int64_t n) {
    const bool clean_run = n >= (int64_t{1} << 40);
    const std::string where = entry_ + ", " + (clean_run ? std::string("no failure") : failure_point_name(failing::allocation, n));
    if (prepare_) prepare_();
    log_limits_reset_for_test();
    LogCapture log;
    std::string escaped;
    bool reached = false;
    {
      NewFailurePoint point(n);
      try {
        call_();
      } catch (const std::exception& e) {
        point.finish();
        escaped = e.what();
      } catch (...) {
        point.finish();
        escaped = "(not a std::exception)";
      }
      reached = point.finish();
    }
    const std::string outcome = escaped.empty() ? describe_() : "";
    if (!escaped.empty()) ADD_FAILURE() << where << ": exception escaped from " << entry_ << ": " << escaped;
    if (clean_run) {
      clean_ = outcome;
    } else if (escaped.empty() && outcome != clean_ && !out_of_memory_told(log)) {
      ADD_FAILURE() << where << ": the call gave\n" << outcome << "\ninstead of\n" << clean_ << "\nand no level-0 line told why";
    }
    expect_context_whole(where);
    return reached;
  }

  std::string entry_;
  std::function<void()> call_;
  std::function<std::string()> describe_;
  std::function<void()> prepare_;
  std::string clean_;
};

}  // namespace kivtest
