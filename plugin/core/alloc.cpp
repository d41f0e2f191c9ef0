/*
 * Hands heap requests to the C library once allocation_allowed has checked two countdowns, the
 * single failure first and the standing limit second; a refused request gets null, as when memory
 * runs out.
 */
#include "core/alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/alloc_internal.h"

std::atomic<int64_t> g_alloc_allowed{-1};
std::atomic<int64_t> g_alloc_fail_once{-1};
std::atomic<int64_t> g_alloc_refused{0};

namespace {

bool refuse() {
  g_alloc_refused.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool allocation_allowed() {
  int64_t once = g_alloc_fail_once.load(std::memory_order_relaxed);
  // With 2 stored, two calls lower it to 1 and 0; the third takes it to -1 and is refused, and
  // from then on this loop is skipped.
  while (once >= 0) {
    if (g_alloc_fail_once.compare_exchange_weak(once, once - 1, std::memory_order_relaxed)) {
      if (once == 0) return refuse();
      break;
    }
  }
  int64_t cur = g_alloc_allowed.load(std::memory_order_relaxed);
  while (cur >= 0) {
    // Zero is left in place, so refusals go on until the value is set anew.
    if (cur == 0) return refuse();
    if (g_alloc_allowed.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) return true;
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
