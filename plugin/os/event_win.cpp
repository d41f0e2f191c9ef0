// The auto-reset wake-up event on Windows: an unnamed Win32 event.
#include <windows.h>

#include "os/os.h"

os_event* os_event_create() {
  HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return static_cast<os_event*>(handle);  // null on failure
}

void os_event_set(os_event* ev) {
  if (ev != nullptr) SetEvent(static_cast<HANDLE>(ev));
}

int32_t os_event_wait(os_event* ev, uint32_t timeout_ms) {
  if (ev == nullptr) return -1;
  DWORD rc = WaitForSingleObject(static_cast<HANDLE>(ev), timeout_ms);
  if (rc == WAIT_OBJECT_0) return 0;
  if (rc == WAIT_TIMEOUT) return kOsWaitTimeout;
  return -1;
}

void os_event_destroy(os_event* ev) {
  if (ev != nullptr) CloseHandle(static_cast<HANDLE>(ev));
}
