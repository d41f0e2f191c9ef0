// The plug-in's locks as the thread-safety analysis sees them: the base
// library's mutex and read-write lock wrapped as capability types, and one
// scoped lock over either that takes the lock, writes the call site's own
// line when that fails, and gives the lock back at the end of its scope;
// and the lock of a module's own state (cp_module_mutex), a standard mutex
// the analysis knows, with its scoped lock.
//
// cp_mutex and cp_rwlock hold the base library's handle and nothing else;
// start-up makes it through native() (as do the test fixtures); every lock
// site of the plug-in takes it through the scoped lock. A cp_module_mutex
// is ready when constructed (a global one at load) and cannot fail: the
// state a module keeps between calls of any thread (the OS seam's caches,
// the log's limiters, the wake-up event) is GUARDED_BY one.
//
// Any thread; a scoped lock belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/thread_annotations.h"
#include "kivbase.h"

// The line a lock site writes when its lock or unlock fails, worded by the
// site: `text` as it stands or, when `step` is set, the plug-in's step line
// "<text> fail, ACTION_RETURN, ret: <the lock's code>". A null text writes
// nothing. `line` is the site's source line (the macros below fill it).
struct lock_failure {
  int32_t level;
  const char* source;
  int32_t line;
  const char* text;
  bool step;

  void write(int32_t code) const;
};

#define LOCK_FAILURE_LINE(level, source, text) (lock_failure{(level), (source), __LINE__, (text), false})
#define LOCK_FAILURE_STEP(level, source, text) (lock_failure{(level), (source), __LINE__, (text), true})
#define LOCK_FAILURE_NO_LINE (lock_failure{0, nullptr, __LINE__, nullptr, false})

class CAPABILITY("mutex") cp_mutex {
 public:
  using handle_type = th_mutex_t*;
  th_mutex_t*& native() { return handle_; }
  th_mutex_t* native() const { return handle_; }
  bool made() const { return handle_ != nullptr; }

 private:
  th_mutex_t* handle_ = nullptr;
};

// The write side only: the agent's base library offers no read side.
class CAPABILITY("mutex") cp_rwlock {
 public:
  using handle_type = th_rwlock_t*;
  th_rwlock_t*& native() { return handle_; }
  th_rwlock_t* native() const { return handle_; }
  bool made() const { return handle_ != nullptr; }

 private:
  th_rwlock_t* handle_ = nullptr;
};

inline int32_t native_lock(th_mutex_t* m) { return th_mutex_lock(m); }
inline int32_t native_unlock(th_mutex_t* m) { return th_mutex_unlock(m); }
inline int32_t native_lock(th_rwlock_t* l) { return th_rwlock_wrlock(l); }
inline int32_t native_unlock(th_rwlock_t* l) { return th_rwlock_wrunlock(l); }

// Chosen at a site that goes on whatever the lock's result; the site says why.
struct lock_unchecked_t {
  explicit lock_unchecked_t() = default;
};
inline constexpr lock_unchecked_t lock_unchecked{};

template <class Lock>
class SCOPED_CAPABILITY cp_scoped_lock {
 public:
  // Takes `lock`; on failure writes `failed` with the lock's code. To the
  // analysis the lock is taken where held() answers true, so a site that
  // never asks holds nothing: ask once, right after.
  cp_scoped_lock(Lock& lock, const lock_failure& failed) EXCLUDES(lock) : handle_(lock.native()) {
    code_ = native_lock(handle_);
    held_ = code_ == 0;
    if (!held_) failed.write(code_);
  }
  // Takes `lock` and goes on, held or not (held() must not be asked).
  cp_scoped_lock(Lock& lock, lock_unchecked_t) ACQUIRE(lock) : handle_(lock.native()) {
    code_ = native_lock(handle_);
    held_ = code_ == 0;
  }
  // Gives back a lock still held, without looking at the result: an unlock
  // fails only for a lock this thread does not hold, and nothing is left
  // to do about that at the end of a scope.
  ~cp_scoped_lock() RELEASE() {
    if (held_) native_unlock(handle_);
  }
  cp_scoped_lock(const cp_scoped_lock&) = delete;
  cp_scoped_lock& operator=(const cp_scoped_lock&) = delete;

  bool held() TRY_ACQUIRE(true) { return held_; }
  // What the lock call gave: 0 when held.
  int32_t code() const { return code_; }

  // Gives the lock back now; on failure writes `failed` with the unlock's
  // code. That code (0 when given back).
  int32_t unlock(const lock_failure& failed) RELEASE() {
    held_ = false;
    int32_t rc = native_unlock(handle_);
    if (rc != 0) failed.write(rc);
    return rc;
  }

 private:
  typename Lock::handle_type handle_;
  int32_t code_ = 0;
  bool held_ = false;
};

using cp_mutex_lock = cp_scoped_lock<cp_mutex>;
using cp_write_lock = cp_scoped_lock<cp_rwlock>;

class CAPABILITY("mutex") cp_module_mutex {
 public:
  cp_module_mutex() = default;
  cp_module_mutex(const cp_module_mutex&) = delete;
  cp_module_mutex& operator=(const cp_module_mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class cp_module_lock;
  std::mutex mutex_;
};

class SCOPED_CAPABILITY cp_module_lock {
 public:
  explicit cp_module_lock(cp_module_mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~cp_module_lock() RELEASE() {}
  cp_module_lock(const cp_module_lock&) = delete;
  cp_module_lock& operator=(const cp_module_lock&) = delete;

  // Gives the lock back while waiting on `cond` and holds it again on
  // return, as std::condition_variable::wait_until does; the caller checks
  // its condition again after every return (a wait may end early).
  std::cv_status wait_until(std::condition_variable& cond, std::chrono::steady_clock::time_point deadline) {
    return cond.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};
