#include "new_failure.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Calls left before the failing one; -1 while disarmed.
thread_local int64_t t_countdown = -1;
thread_local bool t_failed = false;

void* allocate(std::size_t size) {
  if (t_countdown == 0) {
    t_countdown = -1;
    t_failed = true;
    throw std::bad_alloc();
  }
  if (t_countdown > 0) --t_countdown;
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace kivtest {

NewFailurePoint::NewFailurePoint(int64_t n) {
  t_failed = false;
  t_countdown = n;
}

NewFailurePoint::~NewFailurePoint() { finish(); }

bool NewFailurePoint::finish() {
  if (!finished_) {
    finished_ = true;
    t_countdown = -1;
    reached_ = t_failed;
    t_failed = false;
  }
  return reached_;
}

}  // namespace kivtest

// Every form that allocates or frees an unaligned block, so that a block is
// always freed by the allocator that made it (the sanitizers check).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
