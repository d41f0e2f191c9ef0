// Resource initialisation of the process context and the process table's
// hash callbacks.
#pragma once

#include <cstdint>

struct process_context;

int32_t initialize_resource(process_context* context);
uint32_t pid_hash(const void* key);
int32_t pid_equal(const void* a, uint32_t length, const void* b);
void proc_node_release(void* node);
