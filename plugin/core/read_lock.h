// A lock for tables that many threads read at once and few change: readers
// share it without writing anything another reader writes, writers hold it
// alone.
//
// Each reader counts itself in a stripe of its own thread (one cache line
// each; a thread keeps its stripe for life), then checks that no writer is
// in: a reader writes only its stripe and reads the writer's word, so
// readers on many cores never move a line between them. A writer claims
// the writer's word and waits until every stripe counts no reader; a
// reader that finds a writer in steps back and waits for the word to
// clear, yielding, then sleeping in short naps (a writer may hold the lock
// while it hashes a file). Readers are leaves: a thread that holds the
// shared side takes no other lock and never the exclusive side.
//
// The owner of the exclusive side may take it again (a depth is kept) and
// its own shared takes pass through without counting: the process table's
// writer runs the monitor callbacks, which may query the table on the same
// thread.
//
// Atomics alone: constant-initialised, nothing to destroy, the same on
// every target; any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/thread_annotations.h"

class CAPABILITY("mutex") cp_read_lock {
 public:
  constexpr cp_read_lock() = default;
  cp_read_lock(const cp_read_lock&) = delete;
  cp_read_lock& operator=(const cp_read_lock&) = delete;

  // The shared side. `counted` tells unlock_shared whether this take was
  // counted (false: the exclusive owner's own, passed through).
  void lock_shared(bool* counted) ACQUIRE_SHARED();
  void unlock_shared(bool counted) RELEASE_SHARED();
  // The exclusive side, re-entrant for its owner.
  void lock() ACQUIRE();
  void unlock() RELEASE();
  // Whether the calling thread holds the exclusive side.
  bool owned_here() const;

  static constexpr uint32_t kStripes = 64;

 private:
  struct alignas(64) stripe {
    std::atomic<uint32_t> readers{0};
  };
  stripe stripes_[kStripes];
  alignas(64) std::atomic<uint32_t> writing_{0};  // 1 while a writer is in or waits for readers
  std::atomic<const void*> owner_{nullptr};        // the exclusive owner's thread tag
  uint32_t depth_ = 0;                             // the owner's takes; only the owner touches it
};

// The shared side for a scope.
class SCOPED_CAPABILITY cp_shared_lock {
 public:
  explicit cp_shared_lock(cp_read_lock& lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(&counted_); }
  ~cp_shared_lock() RELEASE() { lock_.unlock_shared(counted_); }
  cp_shared_lock(const cp_shared_lock&) = delete;
  cp_shared_lock& operator=(const cp_shared_lock&) = delete;

 private:
  cp_read_lock& lock_;
  bool counted_ = false;
};

// The exclusive side for a scope.
class SCOPED_CAPABILITY cp_exclusive_lock {
 public:
  explicit cp_exclusive_lock(cp_read_lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~cp_exclusive_lock() RELEASE() { lock_.unlock(); }
  cp_exclusive_lock(const cp_exclusive_lock&) = delete;
  cp_exclusive_lock& operator=(const cp_exclusive_lock&) = delete;

 private:
  cp_read_lock& lock_;
};
