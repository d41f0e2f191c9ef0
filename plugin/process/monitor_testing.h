// Test hooks of the monitor registry.
#pragma once

#include "process/monitor_internal.h"

// Empties the registry; tests call it while no other thread uses the
// registry, so it takes no lock.
inline void monitor_table_clear_for_test() NO_THREAD_SAFETY_ANALYSIS {
  for (auto& slot : monitor_table) slot = monitor_slot{};
  monitor_count = 0;
}
