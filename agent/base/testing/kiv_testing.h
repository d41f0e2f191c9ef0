// Test seam of the base library: a hand-driven clock and a log sink.
//
// The fake clock lives only in the static test variant kivbase_testlib
// (testing/clock_fake.cpp replaces the real clock.cpp); the log sink and the
// level reload are in both variants but not exported from the shared
// library. Every function may be called from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fake clock: only in kivbase_testlib (testing/clock_fake.cpp). Until a test sets it, the fake clock
// passes through to the real one. Once set, get_uptime_msec/sec report the fake time and kiv_sleep_msec
// advances the fake time by ms (and yields) instead of sleeping.
void kiv_test_clock_set_msec(uint64_t ms);      // fake mode, time = ms (uptime reported truncated to 32 bits)
void kiv_test_clock_advance_msec(uint64_t ms);
void kiv_test_clock_use_real(void);
uint64_t kiv_test_clock_now_msec(void);
uint64_t kiv_test_clock_slept_msec(void);        // total of kiv_sleep_msec calls in fake mode since set
// A hook run by kiv_sleep_msec in fake mode after advancing (null to remove); lets a test stop a loop.
void kiv_test_clock_on_sleep(void (*hook)(void* arg, uint32_t ms), void* arg);
// Log sink: in both variants (hidden in the DLL). Receives every entry whatever its level and whatever
// KIV_LOG_LEVEL says, with the formatted message (no timestamp, trailing newline kept as formatted),
// in addition to the normal output. Null removes it. Thread-safe.
typedef void (*kiv_log_sink_fn)(void* arg, int32_t level, const char* source, int32_t line, const char* message);
void kiv_log_set_sink(kiv_log_sink_fn fn, void* arg);
void kiv_log_reload_level(void);                 // re-read KIV_LOG_LEVEL
// Failure point of the hash tables' allocations (entries, bucket arrays,
// tables): in both variants (hidden in the DLL). After n more allocations
// succeed, the next one fails (only that one); n < 0 turns it off. Any thread.
void kiv_test_xhash_fail_once(int64_t n);
int64_t kiv_test_xhash_refused(void);            // allocations refused so far
int64_t kiv_test_xhash_refused_growths(void);    // of them, bucket arrays of a growing table (which then
                                                 // keeps its old array: longer chains, nothing lost)
void kiv_log_reset(void);                        // close the log file; back to standard error

#ifdef __cplusplus
}
#endif
