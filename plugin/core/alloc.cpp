#include "core/alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
// -1: never fail. Otherwise the number of allocations still allowed.
std::atomic<int64_t> g_allowed{-1};
// -1: no single failure pending. Otherwise successes left before it.
std::atomic<int64_t> g_fail_once{-1};

bool allocation_allowed() {
  int64_t once = g_fail_once.load(std::memory_order_relaxed);
  while (once >= 0) {
    if (g_fail_once.compare_exchange_weak(once, once - 1, std::memory_order_relaxed)) {
      if (once == 0) return false;
      break;
    }
  }
  int64_t cur = g_allowed.load(std::memory_order_relaxed);
  while (cur >= 0) {
    if (cur == 0) return false;
    if (g_allowed.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}
}  // namespace

void* cp_malloc(size_t size) { return allocation_allowed() ? std::malloc(size) : nullptr; }

void* cp_calloc(size_t count, size_t size) { return allocation_allowed() ? std::calloc(count, size) : nullptr; }

char* cp_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(cp_malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

void cp_alloc_fail_after(int64_t n) { g_allowed.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

void cp_alloc_fail_reset() {
  g_allowed.store(-1, std::memory_order_relaxed);
  g_fail_once.store(-1, std::memory_order_relaxed);
}

void cp_alloc_fail_once(int64_t n) { g_fail_once.store(n < 0 ? -1 : n, std::memory_order_relaxed); }
