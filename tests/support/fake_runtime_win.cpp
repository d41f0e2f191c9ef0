#include <windows.h>

#include "fake_runtime_os.h"

namespace kivtest {

// A real handle the plug-in can close; TerminateThread on it fails
// harmlessly, since it is no thread.
cl_thread_handle fake_thread_handle_make() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

}  // namespace kivtest
