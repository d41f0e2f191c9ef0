// Environment helpers on Windows: _putenv_s changes the C runtime's copy,
// which getenv reads, and the process environment.
#include <stdlib.h>
#include <windows.h>

#include "test_support.h"

namespace kivtest {

void set_env(const char* name, const char* value) { _putenv_s(name, value); }
void unset_env(const char* name) { _putenv_s(name, ""); }
uint32_t own_pid() { return static_cast<uint32_t>(GetCurrentProcessId()); }

}  // namespace kivtest
