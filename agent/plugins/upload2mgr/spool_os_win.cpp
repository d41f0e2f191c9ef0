/*
 * Has the spool reopened for each line, uninherited by child processes.
 */
#include "spool_os.h"

std::FILE* spool_open(const char* path) { return std::fopen(path, "abN"); }

bool spool_stays_open() { return false; }
