// The ETW subscription's own state, for etw_subscription.cpp and its test
// hooks (intake/etw_subscription_testing.h). Not exported from the library.
#pragma once

#include "core/sibling.h"

// The ETW plug-in's etw_set_cb, looked up by etw_proc_enable until found.
// Resolved on the worker thread; the library stays open once it is found.
extern sibling_symbol etw_set_cb_symbol;
