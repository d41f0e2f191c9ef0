#include "core/read_lock.h"

#include <chrono>
#include <thread>

namespace {

// One address per live thread: the owner's identity.
const void* thread_tag() {
  static thread_local char tag;
  return &tag;
}

// The calling thread's stripe, handed out in turn at its first take, so the
// first kStripes threads that read each count alone.
std::atomic<uint32_t> g_next_stripe{0};
thread_local uint32_t t_stripe_plus_one = 0;  // 0: none yet

uint32_t own_stripe() {
  if (t_stripe_plus_one == 0) {
    t_stripe_plus_one = g_next_stripe.fetch_add(1, std::memory_order_relaxed) % cp_read_lock::kStripes + 1;
  }
  return t_stripe_plus_one - 1;
}

// One more round of a wait: yields first, then naps, so a long hold costs
// the waiters little.
void pause_a_little(uint32_t* rounds) {
  if (*rounds < 64) {
    ++*rounds;
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace

bool cp_read_lock::owned_here() const { return owner_.load(std::memory_order_relaxed) == thread_tag(); }

// Only the owner ever stores its own tag, so a relaxed load tells the
// owner truly; every other thread sees another tag or none.
void cp_read_lock::lock_shared(bool* counted) NO_THREAD_SAFETY_ANALYSIS {
  if (owned_here()) {
    *counted = false;
    return;
  }
  std::atomic<uint32_t>& readers = stripes_[own_stripe()].readers;
  for (;;) {
    // Sequentially consistent on both sides: a reader that counts itself
    // and then sees no writer, and a writer that says it is in and then
    // sees no reader, cannot both go on.
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (writing_.load(std::memory_order_seq_cst) == 0) break;
    readers.fetch_sub(1, std::memory_order_seq_cst);
    uint32_t rounds = 0;
    while (writing_.load(std::memory_order_acquire) != 0) pause_a_little(&rounds);
  }
  *counted = true;
}

void cp_read_lock::unlock_shared(bool counted) NO_THREAD_SAFETY_ANALYSIS {
  if (!counted) return;
  stripes_[own_stripe()].readers.fetch_sub(1, std::memory_order_release);
}

void cp_read_lock::lock() NO_THREAD_SAFETY_ANALYSIS {
  if (owned_here()) {
    ++depth_;
    return;
  }
  uint32_t rounds = 0;
  uint32_t free_word = 0;
  while (!writing_.compare_exchange_weak(free_word, 1, std::memory_order_seq_cst)) {
    free_word = 0;
    pause_a_little(&rounds);
  }
  // Readers hold the lock for a copy or a search: their waits are short.
  for (stripe& s : stripes_) {
    rounds = 0;
    while (s.readers.load(std::memory_order_seq_cst) != 0) pause_a_little(&rounds);
  }
  owner_.store(thread_tag(), std::memory_order_relaxed);
  depth_ = 1;
}

void cp_read_lock::unlock() NO_THREAD_SAFETY_ANALYSIS {
  if (--depth_ > 0) return;
  owner_.store(nullptr, std::memory_order_relaxed);
  writing_.store(0, std::memory_order_seq_cst);
}
