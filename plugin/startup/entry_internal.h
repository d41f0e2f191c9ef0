// The pieces of the worker thread that its tests drive one at a time: the
// start-up steps, one main-loop iteration, the ETW-switch follow-up, and the
// state behind them: what the main loop calls into the event intake and the
// module-switch record's slot. Worker thread only (tests: the test's thread
// while no worker thread runs). Not exported from the library.
#pragma once

#include <cstdint>

#include "core/sibling.h"
#include "plugins/module_switch.h"

struct process_context;

// Private state of the main loop (all start at 0).
struct main_loop_state {
  uint32_t last_period;  // uptime (ms) at the last periodic pass
  uint32_t last_mark;    // uptime (ms) at the last throttle check
  int32_t iterations;    // iterations since that check
};

// The ETW switch value last adopted (starts 0).
extern int32_t etw_state;

// Steps 1 to 7 of the worker thread: everything before the main loop.
void cap_work_thread_steps(process_context* context);
// The main loop's preparation: counters to 0, timer_init().
void cap_main_loop_prepare(process_context* context);
// One iteration: one event (or a wait), the periodic pass when due, the
// throttle every [system] throttle_iterations iterations (500 by default;
// none when the configuration turned it off).
void main_loop_iteration(process_context* context, main_loop_state* state);
// The effective ETW switch of a record: 1 without a record or without
// switch values, else the selected set's value, sign-extended.
int32_t etw_switch_read(const ms_conf* conf);
// Adopts a switch value read by a periodic pass.
void etw_switch_follow(int32_t value);
// Milliseconds the throttle sleeps at its check made at `now`
// (0: no sleep).
uint32_t throttle_sleep_msec(uint32_t last_mark, uint32_t now);
// What the main loop calls into the event intake (tests put their own in
// place through startup/entry_testing.h).
struct entry_seams {
  void (*consume)();         // proc_ring_consume
  int32_t (*etw_enable)();   // etw_proc_enable
};
extern entry_seams g_entry_seams;

// The module-switch record ("g_ms_conf" of "mur_module_switch.1.dll"), which
// get_ms_conf looks up on each call until found.
extern sibling_symbol ms_conf_symbol;
