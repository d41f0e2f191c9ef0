// Test hooks of the sibling loader. Call them only while no thread resolves
// the slot.
#pragma once

#include <cstring>

#include "core/sibling.h"

// Hands the slot an address as if found in its library; null forgets the
// address, so the next resolve loads the library again (a library already
// loaded stays open).
inline void sibling_set_for_test(sibling_symbol* slot, const void* address) {
  slot->address.store(const_cast<void*>(address), std::memory_order_release);
}

// The same with a function.
template <typename Fn>
void sibling_set_function_for_test(sibling_symbol* slot, Fn fn) {
  void* address = nullptr;
  static_assert(sizeof(fn) == sizeof(address));
  std::memcpy(&address, &fn, sizeof(address));
  sibling_set_for_test(slot, address);
}

// The file the slot opens; null restores the plug-in's own file name.
inline void sibling_file_for_test(sibling_symbol* slot, const char* file) { slot->file = file; }
