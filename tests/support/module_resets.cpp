#include "module_resets.h"

#include <iterator>

#include "core/log_testing.h"
#include "pipeline/enrichment_testing.h"
#include "pipeline/redo_filter_testing.h"
#include "pipeline/upload_testing.h"
#include "process/monitor_testing.h"

namespace kivtest {
namespace {

void redo_filter_reset() { redo_last_purge_set_for_test(0); }

// A module with state of its own that a test can leave behind joins here,
// once.
constexpr module_reset kModuleResets[] = {
    {"process/monitor", monitor_table_clear_for_test},
    {"pipeline/enrichment", enrichment_reset_for_test},
    {"pipeline/upload", upload_loaders_reset_for_test},
    {"pipeline/redo_filter", redo_filter_reset},
    {"core/log", log_limits_reset_for_test},
};

}  // namespace

const module_reset* module_resets_begin() { return std::begin(kModuleResets); }
const module_reset* module_resets_end() { return std::end(kModuleResets); }

void reset_modules() {
  for (const module_reset* entry = module_resets_begin(); entry != module_resets_end(); ++entry) entry->reset();
}

}  // namespace kivtest
