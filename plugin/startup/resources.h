// Resource initialisation of the process context.
#pragma once

#include <cstdint>

struct process_context;

int32_t initialize_resource(process_context* context);
// True once initialize_resource has made the tables, the locks and the
// process table (it got past its lock steps, whatever failed after them).
bool resources_usable(const process_context* context);
