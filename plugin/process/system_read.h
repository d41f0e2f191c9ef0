// The reads of a process from the system, composed once for every OS from
// the primitives of the OS seam (os/os.h): the steps, their order, the
// cmd_miss counter and the log lines are the same on every target, and what
// differs between the OSes comes in the primitives' results. Two reads: of
// a live process into its record (system_read_process), and of a new one
// as the ETW plug-in tells of its creation (etw_read_event).
//
// Steps of system_read_process: the parent (its failure is logged and
// leaves the record's ppid as it was; with none there, the image record
// says the parent is unknown), the image path and the command line
// (either failing fails the read; a command line that is not read raises
// cmd_miss), the user and the current directory (each logged when missing).
// The record's 1025-byte text fields take at most 1023 bytes and the
// terminator.
//
// Steps of etw_read_event: the record's pids, image name and command line,
// then from the system, best effort (a process already gone still gives an
// event), the image file's status first, then its path, user, current
// directory and logon session.
//
// Callable from any thread (etw_read_event is called on the ETW plug-in's);
// takes no lock of the plug-in, so the caller may hold proc_mutex.
#pragma once

#include <cstdint>

#include "cap_process_api.h"
#include "plugins/etw.h"
#include "process/processes.h"

// system_read_process, system_image_md5 and etw_read_event: processes.h.
// The same read as system_read_process over the given primitives (the real ones of this OS while a
// test has a fake installed). `image`, when given, receives what the system
// told of the image file (processes.h).
struct process_reader;
int32_t system_read_process(const process_reader* os, int32_t pid, process_info* record,
                            record_image* image = nullptr);

// The status of the image file `pid` runs, taken before its path is read:
// the file that ran, whatever is at its path by the time it is hashed.
void system_read_image(const process_reader* os, uint32_t pid, record_image* image);

// The parent pid of `pid` read from the system. 0 / -1.
int32_t system_read_parent(uint32_t pid, uint32_t* ppid);
