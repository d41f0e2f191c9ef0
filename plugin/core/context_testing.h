// Test hooks of the process context. Call only while no plug-in thread runs.
#pragma once

#include "core/context_internal.h"

// As before start-up: context_ready() answers false until the next
// context_mark_ready().
inline void context_ready_reset_for_test() { g_context_ready.store(false, std::memory_order_release); }
