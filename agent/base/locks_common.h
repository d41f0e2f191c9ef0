// What the lock implementations of both platforms share.
#pragma once

#include <atomic>
#include <cstdint>

// Takes one reader off the count kept beside a reader-writer lock. False
// when no reader holds it, so the caller refuses the unlock (EPERM) instead
// of releasing a lock the thread does not hold.
inline bool reader_count_release(std::atomic<uint32_t>& readers) {
  uint32_t r = readers.load();
  do {
    if (r == 0) return false;
  } while (!readers.compare_exchange_weak(r, r - 1));
  return true;
}
