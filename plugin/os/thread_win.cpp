// Thread handles of the runtime: Win32 handles.
#include <windows.h>

#include "os/os.h"

void os_thread_terminate(void* handle, uint32_t code) {
  if (handle != nullptr) TerminateThread(static_cast<HANDLE>(handle), code);
}

void os_thread_close(void* handle) {
  if (handle != nullptr) CloseHandle(static_cast<HANDLE>(handle));
}
