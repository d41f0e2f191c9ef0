// Hash table: release callbacks, walks that delete, custom hash/equality,
// growth, and keys that live inside their values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivbase.h"

namespace {

// Values released by the table, in order. The callbacks take no argument,
// so the record is global; each test starts it empty.
std::vector<void*> g_released;
void record_release(void* value) { g_released.push_back(value); }

void* tag(uintptr_t n) { return reinterpret_cast<void*>(n); }

class XhashTest : public testing::Test {
 protected:
  void SetUp() override { g_released.clear(); }
  void TearDown() override {
    xhash_destroy(h_);
    g_released.clear();
  }
  int32_t insert(const std::string& key, void* value) {
    return xhash_insert(h_, key.data(), static_cast<uint32_t>(key.size()), value);
  }
  int32_t search(const std::string& key, void** value) {
    return xhash_search(h_, key.data(), static_cast<uint32_t>(key.size()), value);
  }
  int32_t erase(const std::string& key) { return xhash_delete(h_, key.data(), static_cast<uint32_t>(key.size())); }

  xhash_t* h_ = nullptr;
};

TEST_F(XhashTest, ReleasesValuesOnDeleteReplaceAndClear) {
  h_ = xhash_create(record_release, nullptr);
  ASSERT_NE(h_, nullptr);
  ASSERT_EQ(insert("a", tag(1)), 0);
  ASSERT_EQ(insert("b", tag(2)), 0);
  ASSERT_EQ(insert("c", tag(3)), 0);
  EXPECT_EQ(xhash_count(h_), 3u);
  EXPECT_TRUE(g_released.empty());

  // Replace: the old value goes out, the new one is found, the count stays.
  ASSERT_EQ(insert("a", tag(10)), 0);
  EXPECT_EQ(g_released, std::vector<void*>{tag(1)});
  void* v = nullptr;
  ASSERT_EQ(search("a", &v), 0);
  EXPECT_EQ(v, tag(10));
  EXPECT_EQ(xhash_count(h_), 3u);

  // Delete: released before the call returns.
  ASSERT_EQ(erase("b"), 0);
  EXPECT_EQ(g_released, (std::vector<void*>{tag(1), tag(2)}));
  EXPECT_NE(erase("b"), 0);
  EXPECT_EQ(xhash_count(h_), 2u);

  xhash_clear(h_);
  EXPECT_EQ(xhash_count(h_), 0u);
  EXPECT_EQ(std::set<void*>(g_released.begin(), g_released.end()), (std::set<void*>{tag(1), tag(2), tag(3), tag(10)}));
  EXPECT_NE(search("a", &v), 0);
  // Usable after a clear.
  EXPECT_EQ(insert("a", tag(4)), 0);
  EXPECT_EQ(xhash_count(h_), 1u);
}

TEST_F(XhashTest, SearchMissLeavesValueUntouched) {
  h_ = xhash_create(nullptr, nullptr);
  ASSERT_EQ(insert("present", nullptr), 0);  // a null value is a value
  void* v = tag(0x5A5A);
  EXPECT_NE(search("absent", &v), 0);
  EXPECT_EQ(v, tag(0x5A5A));
  EXPECT_EQ(search("present", &v), 0);
  EXPECT_EQ(v, nullptr);
}

TEST_F(XhashTest, DefaultEqualityIsLengthAndBytes) {
  h_ = xhash_create(nullptr, nullptr);
  const char key[] = "ab\0c";
  ASSERT_EQ(xhash_insert(h_, key, 2, tag(1)), 0);
  ASSERT_EQ(xhash_insert(h_, key, 3, tag(2)), 0);  // "ab\0": a different key
  ASSERT_EQ(xhash_insert(h_, key, 4, tag(3)), 0);  // bytes after a zero count too
  ASSERT_EQ(xhash_insert(h_, key, 0, tag(4)), 0);  // the empty key
  EXPECT_EQ(xhash_count(h_), 4u);
  for (uint32_t len = 0; len <= 4; ++len) {
    if (len == 1) continue;
    void* v = nullptr;
    ASSERT_EQ(xhash_search(h_, key, len, &v), 0) << len;
    EXPECT_EQ(v, tag(len == 0 ? 4 : len - 1)) << len;
  }
  void* v = nullptr;
  EXPECT_NE(xhash_search(h_, key, 1, &v), 0);
}

TEST_F(XhashTest, WalkVisitsEachEntryOnceWhileDeletingItsOwn) {
  h_ = xhash_create(record_release, nullptr);
  constexpr uint32_t kN = 2000;
  for (uint32_t i = 0; i < kN; ++i) ASSERT_EQ(insert("k" + std::to_string(i), tag(i + 1)), 0);

  struct Ctx {
    xhash_t* h;
    std::map<uintptr_t, int> seen;
  } ctx{h_, {}};
  int32_t rc = xhash_walk(h_, &ctx, [](const void* key, uint32_t keylen, void* value, void* arg) -> int32_t {
    auto* c = static_cast<Ctx*>(arg);
    auto n = reinterpret_cast<uintptr_t>(value);
    ++c->seen[n];
    if (n % 2 == 0) {  // delete my own entry, using the key the walk handed me
      if (xhash_delete(c->h, key, keylen) != 0) return -7;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(ctx.seen.size(), kN);
  for (const auto& [n, times] : ctx.seen) EXPECT_EQ(times, 1) << n;
  EXPECT_EQ(xhash_count(h_), kN / 2);
  EXPECT_EQ(g_released.size(), kN / 2);
  for (uint32_t i = 0; i < kN; ++i) {
    void* v = nullptr;
    EXPECT_EQ(search("k" + std::to_string(i), &v) == 0, (i + 1) % 2 == 1) << i;
  }
  // The table goes on growing normally after the walk.
  for (uint32_t i = kN; i < 3 * kN; ++i) ASSERT_EQ(insert("k" + std::to_string(i), tag(i + 1)), 0);
  EXPECT_EQ(xhash_count(h_), kN / 2 + 2 * kN);
}

TEST_F(XhashTest, WalkStopsWithTheCallbacksResult) {
  h_ = xhash_create(nullptr, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(insert("k" + std::to_string(i), tag(1)), 0);
  int calls = 0;
  int32_t rc = xhash_walk(h_, &calls, [](const void*, uint32_t, void*, void* arg) -> int32_t {
    return ++*static_cast<int*>(arg) == 5 ? 42 : 0;
  });
  EXPECT_EQ(rc, 42);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(xhash_walk(h_, nullptr, nullptr), -1);
}

// The key handed to xhash_delete lies inside the value the delete releases:
// the table must not read it afterwards (ASan catches a read of freed memory).
TEST_F(XhashTest, DeleteWithKeyInsideReleasedValue) {
  struct Node {
    uint32_t pid;
    char name[28];
  };
  h_ = xhash_create(std::free, nullptr);
  std::vector<Node*> nodes;
  for (uint32_t pid = 1; pid <= 100; ++pid) {
    auto* n = static_cast<Node*>(std::malloc(sizeof(Node)));
    n->pid = pid;
    std::snprintf(n->name, sizeof n->name, "proc-%u", pid);
    ASSERT_EQ(xhash_insert(h_, &n->pid, sizeof n->pid, n), 0);
    nodes.push_back(n);
  }
  for (Node* n : nodes) ASSERT_EQ(xhash_delete(h_, &n->pid, sizeof n->pid), 0);
  EXPECT_EQ(xhash_count(h_), 0u);
}

uint32_t pid_hash(const void* key) {
  uint32_t v;
  std::memcpy(&v, key, 4);
  return v;
}
int32_t pid_equal(const void* a, uint32_t, const void* b) { return std::memcmp(a, b, 4) == 0 ? 0 : 1; }
uint32_t constant_hash(const void*) { return 7; }

TEST_F(XhashTest, CustomHashAndEqualDecide) {
  h_ = xhash_create2(record_release, pid_hash, pid_equal, nullptr);
  ASSERT_NE(h_, nullptr);
  for (uint32_t pid = 0; pid < 5000; pid += 4) ASSERT_EQ(xhash_insert(h_, &pid, 4, tag(pid + 1)), 0);
  // The equality ignores the length: an 8-byte probe with the same first 4 bytes matches.
  uint32_t probe[2] = {400, 0xFFFFFFFFu};
  void* v = nullptr;
  ASSERT_EQ(xhash_search(h_, probe, 8, &v), 0);
  EXPECT_EQ(v, tag(401));
  // Replacing through the custom equality releases the old value.
  uint32_t pid = 400;
  ASSERT_EQ(xhash_insert(h_, &pid, 4, tag(9999)), 0);
  EXPECT_EQ(g_released, std::vector<void*>{tag(401)});
  EXPECT_EQ(xhash_count(h_), 1250u);
}

TEST_F(XhashTest, AllKeysCollidingStillWork) {
  h_ = xhash_create2(nullptr, constant_hash, nullptr, nullptr);  // default equality with a custom hash
  for (int i = 0; i < 300; ++i) ASSERT_EQ(insert("key" + std::to_string(i), tag(i + 1)), 0);
  for (int i = 0; i < 300; i += 3) ASSERT_EQ(erase("key" + std::to_string(i)), 0);
  EXPECT_EQ(xhash_count(h_), 200u);
  for (int i = 0; i < 300; ++i) {
    void* v = nullptr;
    int32_t rc = search("key" + std::to_string(i), &v);
    if (i % 3 == 0) {
      EXPECT_NE(rc, 0) << i;
    } else {
      ASSERT_EQ(rc, 0) << i;
      EXPECT_EQ(v, tag(i + 1));
    }
  }
}

TEST_F(XhashTest, GrowsFarBeyondItsFirstSize) {
  h_ = xhash_create(nullptr, nullptr);
  constexpr uint32_t kN = 100000;
  for (uint32_t i = 0; i < kN; ++i) ASSERT_EQ(xhash_insert(h_, &i, sizeof i, tag(i)), 0);
  EXPECT_EQ(xhash_count(h_), kN);
  for (uint32_t i = 0; i < kN; i += 7) {
    void* v = nullptr;
    ASSERT_EQ(xhash_search(h_, &i, sizeof i, &v), 0);
    ASSERT_EQ(v, tag(i));
  }
  for (uint32_t i = 0; i < kN; ++i) ASSERT_EQ(xhash_delete(h_, &i, sizeof i), 0);
  EXPECT_EQ(xhash_count(h_), 0u);
}

// A release callback may work on another table, e.g. moving the value there.
xhash_t* g_other = nullptr;
void move_to_other(void* value) {
  uintptr_t n = reinterpret_cast<uintptr_t>(value);
  xhash_insert(g_other, &n, sizeof n, value);
}

TEST_F(XhashTest, ReleaseCallbackMayUseAnotherTable) {
  g_other = xhash_create(nullptr, nullptr);
  h_ = xhash_create(move_to_other, nullptr);
  for (uintptr_t i = 1; i <= 100; ++i) ASSERT_EQ(xhash_insert(h_, &i, sizeof i, tag(i)), 0);
  uintptr_t k = 5;
  ASSERT_EQ(xhash_delete(h_, &k, sizeof k), 0);
  xhash_clear(h_);
  EXPECT_EQ(xhash_count(h_), 0u);
  EXPECT_EQ(xhash_count(g_other), 100u);
  xhash_destroy(g_other);
  g_other = nullptr;
}

// A status reader may count a table on its own thread while the owner
// changes it (ThreadSanitizer shows a count that is not safe to read so).
TEST_F(XhashTest, CountMayBeReadOnAnotherThreadWhileTheOwnerChangesTheTable) {
  h_ = xhash_create(nullptr, nullptr);
  ASSERT_NE(h_, nullptr);
  constexpr uint32_t kKeys = 2000;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> over{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (xhash_count(h_) > kKeys) over.fetch_add(1);
    }
  });
  for (int round = 0; round < 5; ++round) {
    for (uint32_t k = 0; k < kKeys; ++k) ASSERT_EQ(xhash_insert(h_, &k, sizeof k, tag(k + 1)), 0);
    for (uint32_t k = 0; k < kKeys; ++k) ASSERT_EQ(xhash_delete(h_, &k, sizeof k), 0);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(over.load(), 0u);
  EXPECT_EQ(xhash_count(h_), 0u);
}

TEST_F(XhashTest, NullArgumentsAreRefused) {
  void* v = tag(3);
  EXPECT_EQ(xhash_insert(nullptr, "k", 1, nullptr), -1);
  EXPECT_NE(xhash_search(nullptr, "k", 1, &v), 0);
  EXPECT_NE(xhash_delete(nullptr, "k", 1), 0);
  EXPECT_EQ(xhash_count(nullptr), 0u);
  EXPECT_EQ(xhash_walk(nullptr, nullptr, [](const void*, uint32_t, void*, void*) -> int32_t { return 0; }), -1);
  xhash_clear(nullptr);
  xhash_destroy(nullptr);
  h_ = xhash_create(nullptr, nullptr);
  EXPECT_EQ(xhash_insert(h_, nullptr, 4, nullptr), -1);
  EXPECT_NE(xhash_search(h_, nullptr, 4, &v), 0);
  EXPECT_EQ(v, tag(3));
  EXPECT_EQ(xhash_count(h_), 0u);
}

}  // namespace
