// Symbols of the sibling plug-ins, loaded by file name on first need.
//
// A sibling_symbol names one library file and one symbol in it, and keeps
// the symbol's address once found. Until then every resolve tries again: it
// opens the library, looks the symbol up, and closes the library when the
// symbol is missing; once found, the library stays open for the life of the
// plug-in and later resolves cost one atomic load.
//
// A slot is resolved on one thread (each site says which); the address is
// published with release, so a slot may also be read from another thread.
// Tests point a slot at another file or hand it an address through
// core/sibling_testing.h, only while no thread resolves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

struct sibling_symbol {
  const char* library;                 // the plug-in's own file name
  const char* symbol;                  // the exported name
  const char* file = nullptr;          // the file opened instead of `library` (tests), or null
  std::atomic<void*> address{nullptr};  // null until found
};

enum class sibling_status : int32_t { found, no_library, no_symbol };

// Called at a failure, before the library is closed, so that the OS error of
// the failing call is still there for the log line.
using sibling_report = void (*)(sibling_status failure);

// The symbol's address, loading it when not yet found; null on failure,
// after `report` (when not null) was called with the failure. `status`
// (when not null) receives the outcome.
void* sibling_resolve(sibling_symbol* slot, sibling_report report, sibling_status* status = nullptr);

// The same as a function pointer of type Fn.
template <typename Fn>
Fn sibling_function(sibling_symbol* slot, sibling_report report, sibling_status* status = nullptr) {
  void* address = sibling_resolve(slot, report, status);
  Fn fn = nullptr;
  static_assert(sizeof(fn) == sizeof(address));
  std::memcpy(&fn, &address, sizeof(fn));
  return fn;
}
