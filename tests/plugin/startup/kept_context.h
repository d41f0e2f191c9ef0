// Process contexts for tests that run initialize_resource: like the
// plug-in's own, each lives as long as the process, since nothing it makes
// (tables, locks, stages) is ever released. Kept reachable, so the leak
// checker does not count them.
#pragma once

#include <vector>

#include "core/context.h"

namespace coretest {

inline process_context& kept_context() {
  static std::vector<process_context*>* kept = new std::vector<process_context*>;
  kept->push_back(new process_context{});
  return *kept->back();
}

}  // namespace coretest
