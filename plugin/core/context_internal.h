// The process context's readiness flag, for context.cpp and its test hooks
// (core/context_testing.h).
#pragma once

#include <atomic>

// Set by context_mark_ready; read by context_ready.
extern std::atomic<bool> g_context_ready;
