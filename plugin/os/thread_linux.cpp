// Thread handles of the runtime: on Linux the runtime's own handle calls.
#include "cl_ev.h"
#include "os/os.h"

void os_thread_terminate(void* handle, uint32_t code) {
  if (handle != nullptr) cl_thread_terminate(handle, code);
}

void os_thread_close(void* handle) {
  if (handle != nullptr) cl_thread_handle_close(handle);
}
