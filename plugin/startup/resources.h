// Resource initialisation of the process context.
#pragma once

#include <cstdint>

struct process_context;

int32_t initialize_resource(process_context* context);
