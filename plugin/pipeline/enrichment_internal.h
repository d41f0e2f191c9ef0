// The enrichment stages' own state, for enrichment.cpp and its test hooks
// (pipeline/enrichment_testing.h). Worker thread only.
#pragma once

#include <cstdint>

// The stage's own copy of monitor_pid.
extern uint32_t stage_monitor_pid;
