// Test hooks of the monitor registry.
#pragma once

#include "process/monitor_internal.h"

// Empties the registry (takes no lock).
inline void monitor_table_clear_for_test() {
  for (auto& slot : monitor_table) slot = monitor_slot{};
  monitor_count = 0;
}
