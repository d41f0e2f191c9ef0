// Environment helpers on Linux.
#include <stdlib.h>
#include <unistd.h>

#include "test_support.h"

namespace kivtest {

// Thin wrappers over the C library; setenv's third argument of 1 makes a set replace an existing
// value.
void set_env(const char* name, const char* value) { ::setenv(name, value, 1); }
void unset_env(const char* name) { ::unsetenv(name); }
uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

}  // namespace kivtest
