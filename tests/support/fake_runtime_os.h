// The per-OS part of the runtime fakes: what a thread handle of the fake
// cl_ev_create_isolated_thread is. Windows: a real handle (of an event), so
// the plug-in's CloseHandle/TerminateThread act on something valid; Linux: a
// token of the fake, closed and terminated through the fakes of cl_ev.h.
#pragma once

#include "cl_ev.h"

namespace kivtest {

cl_thread_handle fake_thread_handle_make();

}  // namespace kivtest
