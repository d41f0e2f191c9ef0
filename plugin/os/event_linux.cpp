// The auto-reset wake-up event on Linux: a flag under a mutex with a
// condition variable. A set wakes one waiter and is consumed by it; a set
// with no waiter stays until the next wait, which then returns at once.
#include <chrono>
#include <condition_variable>
#include <new>

#include "core/alloc.h"
#include "core/lock.h"
#include "os/os.h"

struct os_event {
  cp_module_mutex mutex;
  std::condition_variable cond;
  bool signalled GUARDED_BY(mutex) = false;
};

os_event* os_event_create() {
  void* memory = cp_malloc(sizeof(os_event));
  if (memory == nullptr) return nullptr;
  return new (memory) os_event();
}

void os_event_set(os_event* ev) {
  if (ev == nullptr) return;
  {
    cp_module_lock lock(ev->mutex);
    ev->signalled = true;
  }
  ev->cond.notify_one();
}

int32_t os_event_wait(os_event* ev, uint32_t timeout_ms) {
  if (ev == nullptr) return -1;
  cp_module_lock lock(ev->mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A wait may end early: the flag decides, read under the lock each time.
  while (!ev->signalled) {
    if (lock.wait_until(ev->cond, deadline) == std::cv_status::timeout && !ev->signalled) return kOsWaitTimeout;
  }
  ev->signalled = false;
  return 0;
}

void os_event_destroy(os_event* ev) {
  if (ev == nullptr) return;
  ev->~os_event();
  free(ev);
}
