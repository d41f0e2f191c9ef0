// The plug-in's swappable calls as one record, switched in one place: the
// OS seam's process reader, the MD5 database's SQLite calls, the start-up's
// resource calls and what the worker's main loop calls into the event
// intake. A null member is the real call. A test swaps in what it fakes and
// puts the real calls back with restore_calls(); the fakes are used by
// address while they are in place, so they must outlive their swap.
//
// Test thread only, while no plug-in thread makes the calls being swapped
// (the reader may be swapped while other threads read through it: the OS
// seam hands it over atomically).
#pragma once

struct process_reader;
struct sqlite_calls;
struct resource_calls;
struct entry_seams;

namespace kivtest {

struct swappable_calls {
  const process_reader* reader = nullptr;
  const sqlite_calls* sqlite = nullptr;
  const resource_calls* resources = nullptr;
  const entry_seams* entry = nullptr;
};

// Puts every member of `calls` in place (null: the real one).
void swap_calls(const swappable_calls& calls);
// The calls in place now.
const swappable_calls& swapped_calls();
// Every call the real one again.
void restore_calls();

// One member swapped, the others as they are.
void swap_reader(const process_reader* reader);
void swap_sqlite(const sqlite_calls* sqlite);
void swap_resources(const resource_calls* resources);
void swap_entry(const entry_seams* entry);

}  // namespace kivtest
