// basename, locks, the clock (real and fake), timer_init and the JSON makers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kiv_testing.h"
#include "kivbase.h"

namespace {

TEST(Basename, LastComponentOrNull) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\Windows\\System32\\cmd.exe", "cmd.exe"},
      {"/usr/bin/env", "env"},
      {"a/b\\c", "c"},
      {"a\\b/c", "c"},
      {"plain.exe", "plain.exe"},
      {"/a/b/", nullptr},
      {"C:\\dir\\", nullptr},
      {"/", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = basename(c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_STREQ(got, c.want);
      EXPECT_EQ(got, c.path + std::strlen(c.path) - std::strlen(c.want));  // points into the path
    }
  }
}

TEST(Locks, NullLocksGiveEinval) {
  EXPECT_EQ(th_mutex_init(nullptr), 22);
  EXPECT_EQ(th_rwlock_init(nullptr), 22);
  EXPECT_EQ(th_mutex_lock(nullptr), 22);
  EXPECT_EQ(th_mutex_unlock(nullptr), 22);
  EXPECT_EQ(th_rwlock_rdlock(nullptr), 22);
  EXPECT_EQ(th_rwlock_rdunlock(nullptr), 22);
  EXPECT_EQ(th_rwlock_wrlock(nullptr), 22);
  EXPECT_EQ(th_rwlock_wrunlock(nullptr), 22);
}

TEST(Locks, MisuseGivesAnErrorNotAHang) {
  th_mutex_t* m = nullptr;
  ASSERT_EQ(th_mutex_init(&m), 0);
  EXPECT_NE(th_mutex_unlock(m), 0);  // not held
  ASSERT_EQ(th_mutex_lock(m), 0);
  std::thread([m] { EXPECT_NE(th_mutex_unlock(m), 0); }).join();  // held by another thread
  EXPECT_EQ(th_mutex_unlock(m), 0);

  th_rwlock_t* l = nullptr;
  ASSERT_EQ(th_rwlock_init(&l), 0);
  EXPECT_NE(th_rwlock_wrunlock(l), 0);
  EXPECT_NE(th_rwlock_rdunlock(l), 0);
  ASSERT_EQ(th_rwlock_wrlock(l), 0);
  EXPECT_NE(th_rwlock_wrlock(l), 0);
  EXPECT_NE(th_rwlock_rdlock(l), 0);
  EXPECT_EQ(th_rwlock_wrunlock(l), 0);
}

// The owner may lock again; only its last unlock lets another thread in, and
// no other thread can unlock for it, however deep the owner is.
TEST(Locks, MutexIsReentrantForItsOwner) {
  th_mutex_t* m = nullptr;
  ASSERT_EQ(th_mutex_init(&m), 0);
  ASSERT_EQ(th_mutex_lock(m), 0);
  ASSERT_EQ(th_mutex_lock(m), 0);
  ASSERT_EQ(th_mutex_lock(m), 0);
  std::thread([m] { EXPECT_EQ(th_mutex_unlock(m), EPERM); }).join();

  std::atomic<bool> released{false}, entered_early{false};
  std::thread waiter([&] {
    EXPECT_EQ(th_mutex_lock(m), 0);
    entered_early = !released.load();
    EXPECT_EQ(th_mutex_unlock(m), 0);
  });
  // The pauses only give a lock that lets go too soon the chance to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(th_mutex_unlock(m), 0);
  EXPECT_EQ(th_mutex_unlock(m), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread([m] { EXPECT_EQ(th_mutex_unlock(m), EPERM); }).join();  // still ours, one level deep
  released = true;
  EXPECT_EQ(th_mutex_unlock(m), 0);
  waiter.join();
  EXPECT_FALSE(entered_early.load());
  EXPECT_EQ(th_mutex_unlock(m), EPERM);  // held by nobody
}

TEST(Locks, ExcludeEachOther) {
  th_mutex_t* m = nullptr;
  th_rwlock_t* l = nullptr;
  ASSERT_EQ(th_mutex_init(&m), 0);
  ASSERT_EQ(th_rwlock_init(&l), 0);
  constexpr int kThreads = 6, kEach = 20000;
  long by_mutex = 0, by_rwlock = 0;
  std::atomic<int> readers_inside{0}, max_readers{0};
  std::atomic<bool> writer_saw_reader{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        th_mutex_lock(m);
        ++by_mutex;
        th_mutex_unlock(m);
        if (t % 2 == 0) {
          th_rwlock_wrlock(l);
          if (readers_inside.load() != 0) writer_saw_reader = true;
          ++by_rwlock;
          th_rwlock_wrunlock(l);
        } else {
          th_rwlock_rdlock(l);
          int now = ++readers_inside;
          if (now > max_readers.load()) max_readers = now;
          --readers_inside;
          th_rwlock_rdunlock(l);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(by_mutex, static_cast<long>(kThreads) * kEach);
  EXPECT_EQ(by_rwlock, static_cast<long>(kThreads / 2) * kEach);
  EXPECT_FALSE(writer_saw_reader.load());
}

TEST(Clock, RealUptimeIsMonotonicAndSleepSleeps) {
  kiv_test_clock_use_real();
  uint64_t start = kiv_test_clock_now_msec();
  uint32_t last = get_uptime_msec();
  for (int i = 0; i < 1000; ++i) {
    uint32_t now = get_uptime_msec();
    EXPECT_LT(static_cast<uint32_t>(now - last), 1000u);  // no jump back (a wrap would show as huge)
    last = now;
  }
  uint32_t sec = get_uptime_sec();
  EXPECT_GE(sec, static_cast<uint32_t>(start / 1000));
  EXPECT_LE(sec, static_cast<uint32_t>(kiv_test_clock_now_msec() / 1000));
  auto t0 = std::chrono::steady_clock::now();
  kiv_sleep_msec(30);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
  EXPECT_EQ(timer_init(), 0);
}

TEST(Clock, FakeClockIsDrivenByTheTest) {
  kiv_test_clock_set_msec(5000);
  EXPECT_EQ(get_uptime_msec(), 5000u);
  EXPECT_EQ(get_uptime_sec(), 5u);
  struct Hook {
    std::vector<uint32_t> calls;
  } hook;
  kiv_test_clock_on_sleep([](void* arg, uint32_t ms) { static_cast<Hook*>(arg)->calls.push_back(ms); }, &hook);
  auto t0 = std::chrono::steady_clock::now();
  kiv_sleep_msec(250);
  kiv_sleep_msec(100000);  // would be 100 s for real
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(50));
  EXPECT_EQ(kiv_test_clock_now_msec(), 105250u);
  EXPECT_EQ(kiv_test_clock_slept_msec(), 100250u);
  EXPECT_EQ(hook.calls, (std::vector<uint32_t>{250, 100000}));
  kiv_test_clock_on_sleep(nullptr, nullptr);
  kiv_test_clock_advance_msec(750);
  EXPECT_EQ(get_uptime_sec(), 106u);
  EXPECT_EQ(kiv_test_clock_slept_msec(), 100250u);  // advancing is not sleeping
  // Uptime in milliseconds is cut to 32 bits; seconds come from the full value.
  kiv_test_clock_set_msec((1ull << 32) + 7);
  EXPECT_EQ(get_uptime_msec(), 7u);
  EXPECT_EQ(get_uptime_sec(), static_cast<uint32_t>(((1ull << 32) + 7) / 1000));
  EXPECT_EQ(kiv_test_clock_slept_msec(), 0u);
  kiv_test_clock_use_real();
  EXPECT_NE(kiv_test_clock_now_msec(), (1ull << 32) + 7);
}

TEST(Json, ItemMakers) {
  EXPECT_EQ(cJSON_CreateString2(nullptr, nullptr), nullptr);
  cJSON* obj = cJSON_CreateObject();
  char text[] = "cmd.exe";
  cJSON* s = cJSON_CreateString2(text, obj);
  ASSERT_NE(s, nullptr);
  text[0] = 'X';  // the item holds its own copy
  cJSON_AddItemToObject(obj, "name", s);
  cJSON_AddItemToObject(obj, "pid", cJSON_CreateNumber2(4321, obj));
  cJSON_AddItemToObject(obj, "ratio", cJSON_CreateNumber2(0.5, nullptr));
  char* printed = cJSON_PrintUnformatted(obj);
  ASSERT_NE(printed, nullptr);
  EXPECT_STREQ(printed, R"({"name":"cmd.exe","pid":4321,"ratio":0.5})");
  free(printed);
  cJSON_Delete(obj);
}

}  // namespace
