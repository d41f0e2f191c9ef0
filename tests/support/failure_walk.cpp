/*
 * Supports tests that make one allocation, table allocation or system read fail at a time and then
 * check that the global process context is still consistent. walk_failure_points drives a step
 * over rising failure numbers; a FailurePoint arms one failure, and finish() disarms it and
 * records whether it was reached. After a step, expect_context_whole checks the tables against
 * their limits and has a second thread take the context's locks, which shows whether one was left
 * held. The remaining helpers pick new trouble out of a captured log, quiet logging for a scope
 * and route cJSON's allocations through cp_malloc.
 */
#include "failure_walk.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/alloc.h"
#include "core/alloc_testing.h"
#include "core/context.h"
#include "core/list.h"
#include "fake_reader.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "process/process_table.h"

namespace kivtest {

namespace {

// One thread, made on first use and kept, takes and gives back the locks
// on request: a walk asks thousands of times, and making a thread each
// time costs more than the walk itself under Wine. A request that times
// out leaves the thread blocked in the lock it could not get; every later
// request then times out too.
class lock_checker {
 public:
  static lock_checker& instance() {
    static lock_checker* checker = new lock_checker;  // never destroyed: its thread may be blocked
    return *checker;
  }

  // Each call takes a number and waits until answered_ reaches it. One pass may serve several
  // callers: if requests 4 and 5 are both in before the worker looks, it reads 5, and answered_ =
  // 5 releases both.
  bool check(uint32_t wait_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t asked = ++requests_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return answered_ >= asked; })) return false;
    return ok_;
  }

 private:
  lock_checker() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return requests_ > answered_; });
      const uint64_t request = requests_;
      // mu_ must be free while the context's locks are tried. If this thread blocks in one of
      // them, check() can still get mu_ back and time out.
      lock.unlock();
      const bool ok = take_and_give_back();
      lock.lock();
      ok_ = ok;
      answered_ = request;
      cv_.notify_all();
    }
  }

  static bool take_and_give_back() {
    process_context& ctx = g_process_context;
    bool ok = true;
    if (ctx.proc_mutex.made()) {
      // ok comes last in the chain so that a failure on one lock does not skip trying the next
      // ones.
      ok = th_mutex_lock(ctx.proc_mutex.native()) == 0 && th_mutex_unlock(ctx.proc_mutex.native()) == 0 && ok;
    }
    if (ctx.md5_mutex.made()) {
      ok = th_mutex_lock(ctx.md5_mutex.native()) == 0 && th_mutex_unlock(ctx.md5_mutex.native()) == 0 && ok;
    }
    if (ctx.fork_rwlock.made()) {
      ok = th_rwlock_wrlock(ctx.fork_rwlock.native()) == 0 && th_rwlock_wrunlock(ctx.fork_rwlock.native()) == 0 && ok;
    }
    return ok;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requests_ = 0;  // guarded by mu_
  uint64_t answered_ = 0;  // guarded by mu_
  bool ok_ = false;        // guarded by mu_: the answer to request answered_
};

}  // namespace

bool context_locks_free(uint32_t wait_ms) { return lock_checker::instance().check(wait_ms); }

std::string failure_point_name(failing what, int64_t n) {
  const char* kind = what == failing::allocation         ? "allocation "
                     : what == failing::table_allocation ? "table allocation "
                                                         : "system read ";
  return kind + std::to_string(n);
}

std::string failure_point_name(failing what, fail_mode mode, int64_t n) {
  return failure_point_name(what, n) + (mode == fail_mode::once ? " (once)" : " (from then on)");
}

// The refusal counters are sampled before the failure is armed, so finish() can tell this point's
// refusals from earlier ones. reader may be null unless what is a system read.
FailurePoint::FailurePoint(failing what, fail_mode mode, int64_t n, FakeReader* reader)
    : what_(what),
      reader_(reader),
      refused_(cp_alloc_refused()),
      tables_refused_(kiv_test_xhash_refused()),
      growths_refused_(kiv_test_xhash_refused_growths()) {
  if (what == failing::allocation) {
    mode == fail_mode::once ? cp_alloc_fail_once(n) : cp_alloc_fail_after(n);
  } else if (what == failing::table_allocation) {
    kiv_test_xhash_fail_once(n);
  } else {
    mode == fail_mode::once ? reader->fail_once(n) : reader->fail_after(n);
  }
}

FailurePoint::~FailurePoint() { finish(); }

// Only the first call does the work; the destructor's call after an explicit finish() returns the
// stored result.
bool FailurePoint::finish() {
  if (finished_) return reached_;
  finished_ = true;
  cp_alloc_fail_reset();
  kiv_test_xhash_fail_once(-1);
  if (what_ == failing::allocation) {
    reached_ = cp_alloc_refused() > refused_;
  } else if (what_ == failing::table_allocation) {
    reached_ = kiv_test_xhash_refused() > tables_refused_;
  } else {
    // The reader keeps no sampled count: the failure was reached if it is no longer pending. This
    // and failed_call() must be read before fail_reset() below.
    reached_ = !reader_->failure_pending();
  }
  growth_refused_ = kiv_test_xhash_refused_growths() > growths_refused_;
  if (reader_ != nullptr) {
    failed_read_ = reader_->failed_call();
    reader_->fail_reset();
  }
  return reached_;
}

int64_t walk_failure_points(const std::function<bool(int64_t)>& step, int64_t limit, const char* clean_run) {
  // A failure number of 2^40 is far beyond what a run reaches, so step must report false here,
  // before any real failure is tried.
  EXPECT_FALSE(step(int64_t{1} << 40)) << clean_run;
  // step returns true while failure n was reached. If it does so for 0, 1 and 2 but not for 3, the
  // result is 3, the number of failure points walked.
  int64_t n = 0;
  while (n < limit && step(n)) ++n;
  EXPECT_LT(n, limit) << "the walk did not end";
  return n;
}

void expect_context_whole(const std::string& where) {
  EXPECT_EQ(context_invariants_broken(), "") << where;
  EXPECT_TRUE(context_locks_free()) << where;
}

namespace {
struct node_walk {
  uint32_t nodes = 0;
  uint32_t in_use = 0;
  bool free_after_used = false;
  bool misfiled = false;
};

// Test thread only, with no plug-in thread running: no lock is needed.
void visit_node(const process_node* node, void* arg) {
  auto* w = static_cast<node_walk*>(arg);
  ++w->nodes;
  if (node->pid == 0) {
    if (w->in_use > 0) w->free_after_used = true;
    return;
  }
  ++w->in_use;
  // The lookup must lead back to this same node. Two nodes with one pid are caught too, since the
  // table can return only one of them.
  if (process_table_find(node->pid) != node) w->misfiled = true;
}
}  // namespace

std::string context_invariants_broken() NO_THREAD_SAFETY_ANALYSIS {
  process_context& ctx = g_process_context;
  if (ctx.process_info_hash == nullptr) return "";
  node_walk w;
  process_table_walk_nodes(visit_node, &w);
  const uint32_t filed = process_table_count();
  std::string broken;
  if (w.nodes > ctx.process_hash_size) broken += "more nodes than process_hash_size; ";
  if (w.free_after_used) broken += "a free node after a node in use; ";
  if (w.misfiled) broken += "a node in use that the table does not file under its pid; ";
  // Finds entries that no node in use accounts for, such as 5 entries for 4 nodes, which the walk
  // over the nodes cannot see.
  if (filed != w.in_use) {
    broken += "table holds " + std::to_string(filed) + " entries for " + std::to_string(w.in_use) + " nodes in use; ";
  }
  if (ctx.md5_hash != nullptr && xhash_count(ctx.md5_hash) > ctx.md5_hash_size) broken += "MD5 cache too big; ";
  if (ctx.events_hash != nullptr && xhash_count(ctx.events_hash) > ctx.redo_hash_size) broken += "redo window too big; ";
  if (ctx.fork_hash != nullptr && xhash_count(ctx.fork_hash) > ctx.fork_hash_max) broken += "parent relations too many; ";
  return broken;
}

std::vector<std::string> trouble_lines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const LogCapture::Entry& e : log.entries()) {
    if (e.level <= 1 || e.message.find("fail") != std::string::npos || e.message.find("N/A") != std::string::npos) {
      out.push_back(e.message);
    }
  }
  return out;
}

std::vector<std::string> lines_beyond(std::vector<std::string> lines, const std::vector<std::string>& usual) {
  for (const std::string& line : usual) {
    // Each usual line cancels at most one equal line, so repeats count: A, A, B beyond a usual A
    // leaves A, B.
    if (auto it = std::find(lines.begin(), lines.end(), line); it != lines.end()) lines.erase(it);
  }
  return lines;
}

bool new_trouble_logged(const LogCapture& log, const std::vector<std::string>& usual) {
  return !lines_beyond(trouble_lines(log), usual).empty();
}

QuietLog::QuietLog() {
  if (const char* level = std::getenv("KIV_LOG_LEVEL")) {
    had_ = true;
    // Copied into old_ because the set_env below may invalidate the pointer from getenv. had_
    // keeps an unset variable distinct from an empty one.
    old_ = level;
  }
  set_env("KIV_LOG_LEVEL", "0");
  kiv_log_reload_level();
}

QuietLog::~QuietLog() {
  if (had_) {
    set_env("KIV_LOG_LEVEL", old_.c_str());
  } else {
    unset_env("KIV_LOG_LEVEL");
  }
  kiv_log_reload_level();
}

JsonThroughAllocHelper::JsonThroughAllocHelper() {
  // With a custom allocator cJSON does not use realloc, so growing a buffer also goes through
  // cp_malloc and can be made to fail. The hooks are global to the process until the destructor
  // restores the defaults.
  cJSON_Hooks hooks{cp_malloc, std::free};
  cJSON_InitHooks(&hooks);
}

JsonThroughAllocHelper::~JsonThroughAllocHelper() { cJSON_InitHooks(nullptr); }

}  // namespace kivtest
