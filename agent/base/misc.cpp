// basename and timer_init.
#include "kivbase.h"

// On Linux the header turns this name into kiv_basename; the shared library
// also exports it as `basename` under its own symbol version (CMakeLists.txt).
KIV_EXTERN_C const char* basename(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  const char* last = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') last = p + 1;
  }
  return *last == '\0' ? nullptr : last;
}

// The event loop keeps its timers itself: nothing to prepare.
KIV_EXTERN_C int32_t timer_init(void) { return 0; }
