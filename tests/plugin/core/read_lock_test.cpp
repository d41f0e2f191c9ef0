// The read lock of the tables with real threads: readers never see a
// writer's change half made, writers never meet, every change is counted,
// and the exclusive owner's own reads and takes go through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/read_lock.h"

namespace {

// Two plain counters that a writer moves one after the other, yielding in
// between: a reader under the shared side that finds them apart saw a
// change half made (and ThreadSanitizer reports any access the lock does
// not order).
struct pair_guarded {
  cp_read_lock lock;
  uint64_t first = 0;
  uint64_t second = 0;
};

TEST(ReadLock, ReadersSeeWholeChangesAndEveryChangeCounts) {
  constexpr int kWriters = 3;
  constexpr int kChanges = 2000;
  constexpr int kReaders = 6;
  auto* data = new pair_guarded;  // 4 KiB of stripes: not on the stack
  std::atomic<bool> writers_done{false};
  std::atomic<int> torn{0};
  std::atomic<uint64_t> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      do {
        cp_shared_lock reading(data->lock);
        if (data->first != data->second || data->first < last) torn.fetch_add(1);
        last = data->first;
        reads.fetch_add(1, std::memory_order_relaxed);
      } while (!writers_done.load());
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kChanges; ++i) {
        cp_exclusive_lock writing(data->lock);
        ++data->first;
        std::this_thread::yield();
        ++data->second;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  writers_done.store(true);
  for (std::thread& r : readers) r.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(data->first, static_cast<uint64_t>(kWriters) * kChanges);
  EXPECT_EQ(data->second, data->first);
  EXPECT_GE(reads.load(), static_cast<uint64_t>(kReaders));
  delete data;
}

// The owner takes the exclusive side again and reads under the shared side
// without waiting for itself; another thread's reader waits until the
// owner's last release.
TEST(ReadLock, OwnerPassesThroughAndOthersWaitForItsLastRelease) {
  auto* lock = new cp_read_lock;
  std::atomic<int> entered{0};
  lock->lock();
  lock->lock();
  {
    cp_shared_lock own_read(*lock);
    EXPECT_TRUE(lock->owned_here());
  }
  std::thread reader([&] {
    EXPECT_FALSE(lock->owned_here());
    cp_shared_lock reading(*lock);
    entered.fetch_add(1);
  });
  lock->unlock();
  EXPECT_TRUE(lock->owned_here());
  // However long it is given, the reader cannot be in while the lock is owned.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(entered.load(), 0);
  lock->unlock();
  EXPECT_FALSE(lock->owned_here());
  reader.join();
  EXPECT_EQ(entered.load(), 1);
  delete lock;
}

}  // namespace
