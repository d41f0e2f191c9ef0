/*
 * Loads a symbol on first need and keeps its address in the slot; a failure stores nothing, so the
 * next call opens the library again.
 */
#include "core/sibling.h"

#include "kivbase.h"

void* sibling_resolve(sibling_symbol* slot, sibling_report report, sibling_status* status) {
  void* address = slot->address.load(std::memory_order_acquire);
  sibling_status outcome = sibling_status::found;
  if (address == nullptr) {
    void* library = dll_open(slot->file != nullptr ? slot->file : slot->library);
    if (library == nullptr) {
      outcome = sibling_status::no_library;
    } else {
      address = dll_get_addr(library, slot->symbol);
      if (address == nullptr) outcome = sibling_status::no_symbol;
    }
    if (outcome != sibling_status::found && report != nullptr) report(outcome);
    // Every failed try has opened the library once more, so without this close the handles would
    // pile up with each retry.
    if (outcome == sibling_status::no_symbol) dll_close(library);
    // The library stays open for the life of the plug-in.
    if (address != nullptr) slot->address.store(address, std::memory_order_release);
  }
  if (status != nullptr) *status = outcome;
  return address;
}
