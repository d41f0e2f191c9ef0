// Resource initialisation of the process context, and the liveness timer
// that keeps what it made alive: every 30 s the module's liveness stamp is
// refreshed and a database that a passing fault kept closed is opened again.
//
// Worker thread: initialize_resource at start-up; update_timer_cb from the
// event loop the main loop's periodic pass runs.
#pragma once

#include <cstdint>

struct process_context;

int32_t initialize_resource(process_context* context);
// True once initialize_resource has made the tables, the locks and the
// process table (it got past its lock steps, whatever failed after them).
bool resources_usable(const process_context* context);
// One liveness refresh, then the timer armed again for the next (its first
// run is the last step of initialize_resource).
void update_timer_cb(void* unused);
