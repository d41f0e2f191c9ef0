// Test hooks of the ETW subscription. Call them only while etw_proc_enable
// does not run.
#pragma once

#include "core/sibling_testing.h"
#include "intake/etw_subscription_internal.h"

// The library file etw_proc_enable loads; null restores "mur_etw.2.dll".
inline void etw_proc_enable_use_library(const char* file) { sibling_file_for_test(&etw_set_cb_symbol, file); }

// Forgets the address of etw_set_cb, so that the next etw_proc_enable looks
// it up again.
inline void etw_proc_enable_test_forget() { sibling_set_for_test(&etw_set_cb_symbol, nullptr); }
