// Test hooks of the worker thread's entry. Set only while no worker thread
// runs.
#pragma once

#include "core/sibling_testing.h"
#include "intake/consumer.h"
#include "intake/etw_subscription.h"
#include "startup/entry_internal.h"

// Puts `seams` in place of what the main loop calls into the event intake;
// null (or a null member) restores the real ones.
inline void entry_set_seams(const entry_seams* seams) {
  g_entry_seams.consume = seams != nullptr && seams->consume != nullptr ? seams->consume : proc_ring_consume;
  g_entry_seams.etw_enable = seams != nullptr && seams->etw_enable != nullptr ? seams->etw_enable : etw_proc_enable;
}

// Hands get_ms_conf a record as if found in the module-switch library; null
// forgets it, so the next call looks the library up again.
inline void get_ms_conf_set(const ms_conf* record) { sibling_set_for_test(&ms_conf_symbol, record); }

// The library file get_ms_conf looks the record up in; null restores
// "mur_module_switch.1.dll".
inline void get_ms_conf_use_library(const char* file) { sibling_file_for_test(&ms_conf_symbol, file); }
