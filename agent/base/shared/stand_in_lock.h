// The locks of the agent's side as clang's thread-safety analysis
// (-Wthread-safety, scripts/check_locks.sh) sees them: a standard mutex as a
// capability type, and a scoped lock that holds it for its scope and can
// wait on a condition variable, giving the mutex back meanwhile. State that
// threads of the base library, a stand-in or the host share is
// KIV_GUARDED_BY its mutex, so the compiler checks that it is touched only
// under it. Other compilers see nothing of the annotations.
//
// Any thread; a scoped lock belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIV_THREAD_ANNOTATION(x)
#endif

#define KIV_CAPABILITY(x) KIV_THREAD_ANNOTATION(capability(x))
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ANNOTATION(scoped_lockable)
#define KIV_GUARDED_BY(x) KIV_THREAD_ANNOTATION(guarded_by(x))
#define KIV_REQUIRES(...) KIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KIV_ACQUIRE(...) KIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KIV_RELEASE(...) KIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace kiv_stand_in {

template <class Mutex>
class KIV_CAPABILITY("mutex") basic_checked_mutex {
 public:
  basic_checked_mutex() = default;
  basic_checked_mutex(const basic_checked_mutex&) = delete;
  basic_checked_mutex& operator=(const basic_checked_mutex&) = delete;

  void lock() KIV_ACQUIRE() { mutex_.lock(); }
  void unlock() KIV_RELEASE() { mutex_.unlock(); }
  Mutex& native() { return mutex_; }

 private:
  Mutex mutex_;
};

using checked_mutex = basic_checked_mutex<std::mutex>;
// Taken again by the thread that holds it (a callback that logs); the
// analysis does not see such a nested take.
using checked_recursive_mutex = basic_checked_mutex<std::recursive_mutex>;

class KIV_SCOPED_CAPABILITY checked_lock {
 public:
  explicit checked_lock(checked_mutex& m) KIV_ACQUIRE(m) : lock_(m.native()) {}
  ~checked_lock() KIV_RELEASE() {}
  checked_lock(const checked_lock&) = delete;
  checked_lock& operator=(const checked_lock&) = delete;

  // The waits give the mutex back while they wait and hold it again on
  // return; a wait may end early, so the caller checks its condition again
  // (read under the lock) after every return.
  void wait(std::condition_variable& cond) { cond.wait(lock_); }
  std::cv_status wait_until(std::condition_variable& cond, std::chrono::steady_clock::time_point deadline) {
    return cond.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

class KIV_SCOPED_CAPABILITY checked_recursive_lock {
 public:
  explicit checked_recursive_lock(checked_recursive_mutex& m) KIV_ACQUIRE(m) : lock_(m.native()) {}
  ~checked_recursive_lock() KIV_RELEASE() {}
  checked_recursive_lock(const checked_recursive_lock&) = delete;
  checked_recursive_lock& operator=(const checked_recursive_lock&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

}  // namespace kiv_stand_in
