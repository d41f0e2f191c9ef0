// Threads on Windows: the handle is the thread's own HANDLE, so the caller
// closes it with CloseHandle and may end the thread with TerminateThread.
#include <windows.h>
#include <process.h>
#include <stdint.h>

#include <new>

#include "cl_ev.h"
#include "kivbase.h"

namespace {

struct thread_start {
  cl_thread_func func;
  void* arg;
};

unsigned __stdcall trampoline(void* p) {
  thread_start start = *static_cast<thread_start*>(p);
  delete static_cast<thread_start*>(p);
  start.func(start.arg);
  return 0;
}

}  // namespace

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
  unsigned tid = 0;
  const uintptr_t h = _beginthreadex(nullptr, 0, trampoline, start, 0, &tid);
  if (h == 0) {
    error_output(1, "cl_ev", __LINE__, "_beginthreadex failed, errno: %lu\n", GetLastError());
    delete start;
    return -1;
  }
  if (id != nullptr) *id = tid;
  *handle = reinterpret_cast<HANDLE>(h);
  return 0;
}

KIV_END_DECLS
