#include "swapped_calls.h"

#include "md5/sqlite_calls_testing.h"
#include "os/os.h"
#include "startup/entry_testing.h"
#include "startup/resources_testing.h"

namespace kivtest {
namespace {

swappable_calls g_swapped;

}  // namespace

void swap_calls(const swappable_calls& calls) {
  g_swapped = calls;
  os_set_reader(calls.reader);
  sqlite_set_calls(calls.sqlite);
  resource_set_calls(calls.resources);
  entry_set_seams(calls.entry);
}

const swappable_calls& swapped_calls() { return g_swapped; }

void restore_calls() { swap_calls(swappable_calls{}); }

void swap_reader(const process_reader* reader) {
  g_swapped.reader = reader;
  os_set_reader(reader);
}

void swap_sqlite(const sqlite_calls* sqlite) {
  g_swapped.sqlite = sqlite;
  sqlite_set_calls(sqlite);
}

void swap_resources(const resource_calls* resources) {
  g_swapped.resources = resources;
  resource_set_calls(resources);
}

void swap_entry(const entry_seams* entry) {
  g_swapped.entry = entry;
  entry_set_seams(entry);
}

}  // namespace kivtest
