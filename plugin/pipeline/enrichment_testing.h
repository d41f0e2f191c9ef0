// Test hooks of the enrichment stages. Call only while no event runs
// through the pipeline.
#pragma once

#include "process/ancestry.h"

// Forgets the monitor's pid.
inline void enrichment_reset_for_test() { monitor_pid.store(0); }
