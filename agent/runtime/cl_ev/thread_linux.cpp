// Threads on Linux: the handle is a heap record around a pthread, released
// by cl_thread_handle_close (which detaches the thread if still joinable).
// cl_thread_terminate cancels the thread (pthread_cancel): best effort, the
// thread ends at its next cancellation point.
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <new>

#include "cl_ev.h"
#include "kivbase.h"
#include "thread_start.h"

namespace {

struct thread_handle {
  pthread_t thread;
};

std::atomic<uint32_t> next_thread_id{1};

}  // namespace

int32_t os_thread_create(thread_start* start, cl_thread_handle* handle, uint32_t* id) {
  auto* h = new (std::nothrow) thread_handle{};
  if (h == nullptr) return -1;
  const int rc = pthread_create(&h->thread, nullptr, thread_start_run, start);
  if (rc != 0) {
    error_output(1, "cl_ev", __LINE__, "pthread_create failed, errno: %d\n", rc);
    delete h;
    return rc;
  }
  if (id != nullptr) *id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
  *handle = h;
  return 0;
}

KIV_BEGIN_DECLS

CL_EV_API int32_t cl_thread_handle_close(cl_thread_handle handle) {
  if (handle == nullptr) return -1;
  auto* h = static_cast<thread_handle*>(handle);
  const int rc = pthread_detach(h->thread);
  delete h;
  return rc == 0 ? 0 : -1;
}

CL_EV_API int32_t cl_thread_terminate(cl_thread_handle handle, uint32_t code) {
  (void)code;
  if (handle == nullptr) return -1;
  return pthread_cancel(static_cast<thread_handle*>(handle)->thread) == 0 ? 0 : -1;
}

KIV_END_DECLS
