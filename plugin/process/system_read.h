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
#include "process/record.h"

// Fills ppid, path, cmdline, user_name and cur_path of `record` for `pid`
// (the caller set pid and emptied the record). 0 when at least the image
// path and command line were read; -1 otherwise (also for pid 0 and 4,
// which are not read, and for a pid the OS has no room for).
int32_t system_read_process(int32_t pid, process_info* record);
// The same read over the given primitives (the real ones of this OS while a
// test has a fake installed). `image`, when given, receives what the system
// told of the image file (record.h).
struct process_reader;
int32_t system_read_process(const process_reader* os, int32_t pid, process_info* record,
                            record_image* image = nullptr);
int32_t system_read_process(int32_t pid, process_info* record, record_image* image);

// The status of the image file `pid` runs, taken before its path is read:
// the file that ran, whatever is at its path by the time it is hashed.
void system_read_image(const process_reader* os, uint32_t pid, record_image* image);

// The MD5 of a record's image into record->md5, by what `image` tells:
// the very file that ran where the system tells its status, else by the
// path (get_md5_info). `new_file` as get_md5_info's. Takes md5_mutex, so the
// caller may hold proc_mutex but not md5_mutex.
void system_image_md5(process_info* record, const record_image& image, uint32_t* new_file);

// The parent pid of `pid` read from the system. 0 / -1.
int32_t system_read_parent(uint32_t pid, uint32_t* ppid);

// Reads the new process of `record` into `event` (emptied first), which then
// owns its texts. 0; -1 when the record has no image name or a text cannot
// be kept (no memory), `event` then owning nothing. A command line too long
// for the event keeps its longest prefix that fits (logged at level 3).
int32_t etw_read_event(const etw_record* record, proc_event* event);
