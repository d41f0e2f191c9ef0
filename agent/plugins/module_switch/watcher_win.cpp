/*
 * Pins the library in memory until the process exits, so the watcher thread never runs unmapped
 * code.
 */
#include <windows.h>

#include "watcher_os.h"

namespace ms_os {

void keep_loaded(const void* address_in_library) {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     static_cast<LPCWSTR>(address_in_library), &self);
}

bool stop_at_unload() { return false; }

}  // namespace ms_os
