// The plug-in's allocation helper. Every heap block the plug-in makes comes
// from here and is released with free(), so tests can fail the n-th
// allocation and step the failure point through an operation
// (core/alloc_testing.h).
#pragma once

#include <cstddef>
#include <cstdint>

void* cp_malloc(size_t size);
void* cp_calloc(size_t count, size_t size);
char* cp_strdup(const char* text);  // null for a null text
