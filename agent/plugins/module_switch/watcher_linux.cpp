/*
 * Lets the library unload: nothing is pinned, and the watcher is joined.
 */
#include "watcher_os.h"

namespace ms_os {

void keep_loaded(const void*) {}

bool stop_at_unload() { return true; }

}  // namespace ms_os
