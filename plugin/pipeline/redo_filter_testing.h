// Test hooks of the redo filter. Call only while no event runs through the
// pipeline.
#pragma once

#include <cstdint>

#include "pipeline/redo_filter_internal.h"

// Sets the time of the last purge of events_hash.
inline void redo_last_purge_set_for_test(uint32_t second) { last_purge = second; }
