// The plug-in's allocation helper. Every heap block the plug-in makes comes
// from here and is released with free(), so tests can fail the n-th
// allocation and step the failure point through an operation.
#pragma once

#include <cstddef>
#include <cstdint>

void* cp_malloc(size_t size);
void* cp_calloc(size_t count, size_t size);
char* cp_strdup(const char* text);  // null for a null text

// Test control: after `n` more successful allocations every further one
// fails until cp_alloc_fail_reset(); n < 0 turns failing off.
void cp_alloc_fail_after(int64_t n);
void cp_alloc_fail_reset();
// Test control: only the allocation after `n` more successful ones fails;
// the ones after it succeed again.
void cp_alloc_fail_once(int64_t n);
