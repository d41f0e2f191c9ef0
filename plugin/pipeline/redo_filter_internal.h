// The redo filter's own state, for redo_filter.cpp and its test hooks
// (pipeline/redo_filter_testing.h). Worker thread only.
#pragma once

#include <cstdint>

// Uptime second of the last purge of events_hash, 0 at start.
extern uint32_t last_purge;
