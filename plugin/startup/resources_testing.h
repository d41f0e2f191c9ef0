// Test hooks of the start-up resources. Set only while no worker thread
// runs.
#pragma once

#include "startup/resources_internal.h"

// The real calls.
inline const resource_calls& resource_real_calls() { return kResourceRealCalls; }
// Puts `calls` in place; null restores the real ones.
inline void resource_set_calls(const resource_calls* calls) {
  g_resource_calls = calls != nullptr ? *calls : kResourceRealCalls;
}
