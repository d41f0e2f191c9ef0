// One place for the test resets of the plug-in's modules: every module whose
// process-wide state outlives a test joins the table in module_resets.cpp
// once, and a fixture calls reset_modules() instead of each module's own
// hook. Call only while no plug-in thread runs.
//
// The table lives with the tests, not in the plug-in: the hooks are the
// modules' inline *_testing.h functions, so the shipped library carries no
// table of them and no code path it would only take under test.
#pragma once

namespace kivtest {

// Puts back at its start the state of every module that joined: the
// monitor registry emptied, the enrichment's monitor pid forgotten, the
// upload stage's sibling plug-ins forgotten, the redo filter's last purge
// at 0, every log limiter fresh.
void reset_modules();

// The modules that joined, in the order reset_modules() resets them.
struct module_reset {
  const char* module;
  void (*reset)();
};
const module_reset* module_resets_begin();
const module_reset* module_resets_end();

}  // namespace kivtest
