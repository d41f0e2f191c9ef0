// The read of a live process from the system, composed once for every OS
// from the primitives of the OS seam (os/os.h): the steps, their order, the
// cmd_miss counter and the log lines are the same on every target, and what
// differs between the OSes comes in the primitives' results.
//
// Steps of system_read_process: the parent (its failure is logged and
// leaves the record's ppid as it was), the image path and the command line
// (either failing fails the read; a command line that is not read raises
// cmd_miss), the user and the current directory (each logged when missing).
// The record's 1025-byte text fields take at most 1023 bytes and the
// terminator.
//
// Callable from any thread; takes no lock of the plug-in, so the caller may
// hold proc_mutex.
#pragma once

#include <cstdint>

#include "cap_process_api.h"

// Fills ppid, path, cmdline, user_name and cur_path of `record` for `pid`
// (the caller set pid and emptied the record). 0 when at least the image
// path and command line were read; -1 otherwise (also for pid 0 and 4,
// which are not read, and for a pid the OS has no room for).
int32_t system_read_process(int32_t pid, process_info* record);
// The same read over the given primitives (the real ones of this OS while a
// test has a fake installed).
struct process_reader;
int32_t system_read_process(const process_reader* os, int32_t pid, process_info* record);

// The parent pid of `pid` read from the system. 0 / -1.
int32_t system_read_parent(uint32_t pid, uint32_t* ppid);
