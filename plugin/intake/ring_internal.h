// Test controls of the event ring. Call them only while neither the
// producer nor the consumer runs.
#pragma once

#include <cstdint>

// Frees the ring and the texts of every event still in it, and forgets the
// subscription's library address; proc_ready goes back to 0.
void proc_ring_test_destroy();
// Starts both counters of an empty ring at `value` (to cross 2^32 soon).
void proc_ring_test_start_counters(uint32_t value);
// Events waiting in the ring (0 when there is no ring).
uint32_t proc_ring_test_pending();
// The library file etw_proc_enable loads; null restores "mur_etw.2.dll".
void etw_proc_enable_use_library(const char* file);
