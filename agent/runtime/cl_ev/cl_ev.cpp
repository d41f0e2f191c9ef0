// One-shot timers of the event loop. Any thread may arm a timer; the thread
// that runs the loop passes (cl_ev_loop_nowait + cl_event_loop_once) runs the
// due callbacks, outside the lock, so a callback may arm the next timer.
// timers_mutex guards the pending list. Threads: the argument checks and the
// start record are here, the OS thread per OS (thread_linux.cpp,
// thread_win.cpp).
#include <stdint.h>

#include <memory>
#include <new>
#include <vector>

#include "cl_ev.h"
#include "kivbase.h"
#include "stand_in_lock.h"
#include "thread_start.h"

struct cl_timer {
  uint32_t armed_at;  // get_uptime_msec() when armed
  uint32_t delay;     // ms after armed_at
  cl_timer_cb cb;
  void* arg;
};

namespace {

struct timer_list {
  kiv_stand_in::checked_mutex mutex;
  std::vector<std::unique_ptr<cl_timer>> pending KIV_GUARDED_BY(mutex);
};

// Never destroyed: timers may still be armed by threads running at exit.
timer_list& timers() {
  static timer_list* list = new timer_list;
  return *list;
}

// Elapsed time by unsigned difference: right across a wrap of the 32-bit
// uptime as long as delays stay below 2^31 ms.
bool is_due(const cl_timer& t, uint32_t now) { return now - t.armed_at >= t.delay; }

}  // namespace

void* thread_start_run(void* p) {
  thread_start start = *static_cast<thread_start*>(p);
  delete static_cast<thread_start*>(p);
  return start.func(start.arg);
}

KIV_BEGIN_DECLS

CL_EV_API int32_t cl_ev_create_isolated_thread(cl_thread_handle* handle, void* attr, void* stack,
                                               cl_thread_func func, void* arg, uint32_t flags,
                                               uint32_t* id) {
  (void)attr;
  (void)stack;
  (void)flags;
  if (handle != nullptr) *handle = nullptr;
  if (handle == nullptr || func == nullptr) return -1;
  auto* start = new (std::nothrow) thread_start{func, arg};
  if (start == nullptr) return -1;
  const int32_t rc = os_thread_create(start, handle, id);
  if (rc != 0) delete start;
  return rc;
}

CL_EV_API cl_timer* cl_timer_start(uint32_t ms, cl_timer_cb cb, void* arg) {
  if (cb == nullptr || ms > 0x7fffffffu) {
    error_output(1, "cl_ev", __LINE__, "cl_timer_start: bad arguments (ms %u)\n", ms);
    return nullptr;
  }
  auto* t = new (std::nothrow) cl_timer{get_uptime_msec(), ms, cb, arg};
  if (t == nullptr) return nullptr;
  timer_list& list = timers();
  kiv_stand_in::checked_lock lock(list.mutex);
  try {
    list.pending.emplace_back(t);
  } catch (...) {
    // emplace_back of a unique_ptr from a raw pointer releases nothing when
    // the vector cannot grow; the timer is ours to free.
    delete t;
    return nullptr;
  }
  return t;
}

CL_EV_API int32_t cl_ev_loop_nowait(int32_t flag) {
  (void)flag;
  return 0;
}

CL_EV_API int32_t cl_event_loop_once(void) {
  std::vector<std::unique_ptr<cl_timer>> due;
  {
    timer_list& list = timers();
    kiv_stand_in::checked_lock lock(list.mutex);
    const uint32_t now = get_uptime_msec();
    auto& pending = list.pending;
    size_t keep = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (is_due(*pending[i], now)) {
        try {
          due.push_back(std::move(pending[i]));
        } catch (...) {
          pending[keep++] = std::move(pending[i]);  // stays armed for the next pass
        }
      } else {
        if (keep != i) pending[keep] = std::move(pending[i]);
        ++keep;
      }
    }
    pending.resize(keep);
  }
  // In arming order; each timer released once its callback has run.
  for (auto& t : due) t->cb(t->arg);
  return static_cast<int32_t>(due.size());
}

KIV_END_DECLS
