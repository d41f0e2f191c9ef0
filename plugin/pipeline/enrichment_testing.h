// Test hooks of the enrichment stages. Call only while no event runs
// through the pipeline.
#pragma once

#include "pipeline/enrichment_internal.h"
#include "process/ancestry.h"

// Forgets the monitor's pid and the stage's copy of it.
inline void enrichment_reset_for_test() {
  monitor_pid.store(0);
  stage_monitor_pid = 0;
}
