// What the upload stand-in needs of the OS beyond the C library.
#pragma once

#include <cstdio>

// Opens the spool for appending in binary mode, not inherited by child
// processes; null on failure.
std::FILE* spool_open(const char* path);
// Whether the spool may stay open between lines: not where an open file
// cannot be renamed or removed by others (Windows), who must be able to.
bool spool_stays_open();
