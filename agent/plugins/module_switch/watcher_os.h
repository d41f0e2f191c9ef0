// How the watcher thread ends with the library. Linux: the library may be
// unloaded, so the watcher is stopped and joined when it is. Windows: at
// process exit the thread is already gone, possibly inside a lock of the
// threading runtime, and joining from DllMain deadlocks, so the library pins
// itself in memory and the watcher is never stopped.
#pragma once

namespace ms_os {

// Called once when the library loads, before the thread starts.
void keep_loaded(const void* address_in_library);
// Whether the library's unloading stops and joins the watcher.
bool stop_at_unload();

}  // namespace ms_os
