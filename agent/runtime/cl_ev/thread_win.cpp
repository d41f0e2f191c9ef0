// Threads on Windows: the handle is the thread's own HANDLE, so the caller
// closes it with CloseHandle and may end the thread with TerminateThread.
#include <windows.h>
#include <process.h>
#include <stdint.h>

#include "cl_ev.h"
#include "kivbase.h"
#include "thread_start.h"

namespace {

unsigned __stdcall trampoline(void* start) {
  thread_start_run(start);
  return 0;
}

}  // namespace

int32_t os_thread_create(thread_start* start, cl_thread_handle* handle, uint32_t* id) {
  unsigned tid = 0;
  const uintptr_t h = _beginthreadex(nullptr, 0, trampoline, start, 0, &tid);
  if (h == 0) {
    error_output(1, "cl_ev", __LINE__, "_beginthreadex failed, errno: %lu\n", GetLastError());
    return -1;
  }
  if (id != nullptr) *id = tid;
  *handle = reinterpret_cast<HANDLE>(h);
  return 0;
}
