// The exports of cap_process for the agent and its other plug-ins.
//
// Every export may be called from any thread of the caller's at any time
// after mur_cap_process_init has returned; before the plug-in has made its
// tables an export reports failure instead of waiting. Nothing throws.
//
// Locks named below are the plug-in's own: proc_mutex (the process table
// and the monitor registry), md5_mutex (the MD5 cache and database) and
// fork_rwlock (the parent relations). proc_mutex is re-entrant for the
// thread that holds it. A monitor callback runs on the plug-in's worker
// thread with proc_mutex held (md5_mutex and fork_rwlock free), so every
// export that takes proc_mutex waits while any callback runs. "Callback:"
// says whether an export may be called from inside a monitor callback.
// Results that are not 0 or -1 are named where they can occur; a positive
// result is the error code of a plug-in lock that could not be taken or
// released.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kiv_api.h"

#if defined(CAP_PROCESS_BUILD) && !defined(_WIN32)
#define CAP_EXPORT __attribute__((visibility("default")))
#else
// Windows: the export list (a .def file generated from exports.txt) decides.
#define CAP_EXPORT
#endif

// The process information record. Other plug-ins read its fields directly,
// so its layout is fixed: natural alignment, 3304 bytes. Every text field is
// zero-terminated within its size.
typedef struct process_info {
  uint64_t guid;          // ppid in the upper 32 bits, pid in the lower
  uint64_t update_time;   // uptime seconds of the last save-stage hit, 0 when none
  int32_t pid;
  int32_t ppid;
  int8_t ppid_flag;       // never set: always 0
  char cur_path[1025];
  char path[1025];
  char md5[33];
  char cmdline[1025];
  char user_name[33];
  char app_type[128];
  uint32_t login_id;
  uint32_t login_type;
} process_info;

#ifdef __cplusplus
static_assert(offsetof(process_info, guid) == 0, "guid offset");
static_assert(offsetof(process_info, update_time) == 8, "update_time offset");
static_assert(offsetof(process_info, pid) == 16, "pid offset");
static_assert(offsetof(process_info, ppid) == 20, "ppid offset");
static_assert(offsetof(process_info, ppid_flag) == 24, "ppid_flag offset");
static_assert(offsetof(process_info, cur_path) == 25, "cur_path offset");
static_assert(offsetof(process_info, path) == 1050, "path offset");
static_assert(offsetof(process_info, md5) == 2075, "md5 offset");
static_assert(offsetof(process_info, cmdline) == 2108, "cmdline offset");
static_assert(offsetof(process_info, user_name) == 3133, "user_name offset");
static_assert(offsetof(process_info, app_type) == 3166, "app_type offset");
static_assert(offsetof(process_info, login_id) == 3296, "login_id offset");
static_assert(offsetof(process_info, login_type) == 3300, "login_type offset");
static_assert(sizeof(process_info) == 3304, "process_info size");
#endif

// A monitor callback: called on the worker thread, with proc_mutex held,
// for each record of a process-creation event that was read whole (the new
// process, then those of its ancestors the process table did not know yet),
// before the record is stored. `path` is the record's image path, valid for
// the call only. `flag` is 1 once get_md5_info found a new file for this
// record or an earlier one of the same event (hashed anew, or over 50 MiB),
// 0 otherwise: it is not reset between the records of one event. Callbacks
// run in registration order; the result is logged and otherwise ignored.
typedef int32_t (*process_monitor_cb)(const char* path, uint32_t flag);

KIV_BEGIN_DECLS

// Starts the plug-in's worker thread, which makes the tables, reads the
// configuration and creates the event ring, then runs the pipeline. Always
// 0: when no thread could be made only the log tells; when a thread was
// made but reported an error the process exits (1002). Called once, by the
// agent. Takes no lock.
CAP_EXPORT int32_t mur_cap_process_init(void);

// The tree queries. Each calling thread has its own result list of nodes in
// thread-local storage; only that thread uses it, and these functions take
// no lock for it. Results are in ancestry order: the queried pid first.

// Gives the calling thread `count` result nodes (none when count <= 0).
// 0, or -1 when a node could not be allocated (the ones made stay usable).
// REQUIRES: the thread has no nodes yet (a first call, or after
// _free_process_info); nodes of an earlier call are forgotten, not freed.
// Needs no started plug-in. Takes no lock. Callback: yes.
CAP_EXPORT int32_t _init_process_info(int32_t count);
// Frees the calling thread's nodes: every pointer the thread got from
// _pop_process_info or _pick_process_info is invalid afterwards. A thread
// must call it before it ends, or its nodes leak. Takes no lock. Callback: yes.
CAP_EXPORT void _free_process_info(void);
// Fills the calling thread's result list for `pid`, dropping the results of
// its last query. `depth` 1: the record of pid alone. Any other value: pid
// and its ancestors (16 records at most; the chain ends before pid 0, 1 or
// 4), each record taken
// from the process table or read from the system (hashed and then added to
// the table); an ancestor that cannot be read keeps its pid alone. When the
// chain cannot be got (more ancestors than the thread has nodes, or none
// readable) the result is pid alone, as for depth 1.
//   0    the results are in the list
//   -1   pid is the agent's monitor process or descends from it, pid could
//        not be read, or the thread has no free node
//   -93  pid is 0
//   -94  the plug-in has not yet made its tables and event ring, or the
//        thread never called _init_process_info
// Tries up to 3 times, sleeping 300 ms after each failed try (-1 or -94);
// returns the last try's result. Takes fork_rwlock, proc_mutex and
// md5_mutex, one at a time (from a callback, fork_rwlock and md5_mutex
// while proc_mutex is held). Callback: yes, but the sleeps then hold up
// the worker with proc_mutex held: prefer _query_process_info_once.
CAP_EXPORT int32_t _query_process_info(int32_t pid, int32_t depth);
// _query_process_info with a single try: the same results, no sleep.
// Callback: yes.
CAP_EXPORT int32_t _query_process_info_once(int32_t pid, int32_t depth);
// Takes the first result not yet taken out of the calling thread's list, or
// null when none is left (or the thread never called _init_process_info).
// The record is the plug-in's: valid until the thread's next query or
// _free_process_info, never freed by the caller. Takes no lock. Callback: yes.
CAP_EXPORT process_info* _pop_process_info(void);
// The result at `index` among those not yet taken out by _pop_process_info
// (0 is the next one _pop_process_info would give), or null past the last
// one or for a negative index. Takes nothing out. The pointer lives as a
// popped one does. Takes no lock. Callback: yes.
CAP_EXPORT process_info* _pick_process_info(int32_t index);
// Empties `info`: every number 0 and every text field "" (only its first
// byte is written). Null is ignored. Takes no lock. Callback: yes.
CAP_EXPORT void _memset_process_info(process_info* info);

// Reads `pid` from the system into `info`, which it empties first; neither
// looks into nor changes the process table. Fills pid, ppid, guid, path,
// cmdline, user_name and cur_path (pid 4: the "system" record); md5,
// app_type, update_time and the login fields stay empty. 0 when at least
// the image path and the command line were read; -1 otherwise (pid 0, a
// process gone or unreadable: `info` then holds what was read, guid set)
// and for a null `info`. Needs no started plug-in. Takes no lock.
// Callback: yes.
CAP_EXPORT int32_t _get_process_info(int32_t pid, process_info* info);
// Gives the process `pid` in the process table the application type
// `app_type` (its first `len` bytes, or up to its terminator), unless it has
// one already: the first type given stays. Then its parent (unless ppid is 0
// or 1) gets the same type when it has none; a parent not in the table is
// read from the system, hashed and added with it. The type is stored as a
// text of the plug-in's encoding, like every text it reads: on Linux each
// byte that is not UTF-8 becomes U+FFFD, cut at a whole character to 127
// bytes.
//   0    done; also when pid is not in the table (logged, nothing changed)
//   -1   pid < 0, app_type null, len > 127, the plug-in has no tables yet,
//        or no copy of the type could be made
//   >0   the error code of proc_mutex
// Takes proc_mutex for the whole call and md5_mutex inside it. Callback: yes.
CAP_EXPORT int32_t _add_app_type(int32_t pid, const char* app_type, uint32_t len);

// Registers `callback` under `name` (copied; at most 31 characters). A
// non-zero `inactive`, or a null callback, registers a name that is never
// called. 0, or -1 when name is null or too long, the plug-in has no tables
// yet, 32 names are registered, or the name is taken. Takes proc_mutex.
// Callback: yes; a name registered during a run of the callbacks is still
// called for the same record.
CAP_EXPORT int32_t _register_process_monitor(const char* name, uint32_t inactive, process_monitor_cb callback);
// Removes the registration of `name`. 0, or -1 when name is null or too
// long, the plug-in has no tables yet, or the name is not registered. Once
// it returns on another thread, the callback is not running and is never
// called again. Takes proc_mutex. Callback: yes; a name deleted during a run
// is not called for the rest of it, and no other callback loses its turn.
CAP_EXPORT int32_t _delete_process_monitor(const char* name);

// Writes the MD5 of the file at the absolute `path` into `md5` as up to
// size - 1 lowercase hexadecimal characters (32 with size >= 33) and a
// terminator. Served from the memory cache, then from the database, only
// for the same file with the same content as far as the system shows (same
// device and file, Windows: volume serial number and file index; same size;
// same modification and change times to the nanosecond, Windows: 100 ns)
// and only when the MD5 was taken at least a second after the file's last
// change; otherwise hashed through a handle whose own status is the one
// looked up (a file swapped in meanwhile is not hashed), then cached and
// stored in the database.
//   0    md5 written; "" when the file could not be read
//   -1   path null or "", md5 null, size < 1 (md5 untouched); path not
//        absolute, no status, not a regular file, over 50 MiB, or the
//        plug-in has no tables yet (md5 "")
//   >0   the error code of md5_mutex
// `*new_file` (null: not given) is set to 1 when the file was hashed anew
// or is over 50 MiB, and never set to 0: the caller clears it. Takes
// md5_mutex, also while a file is hashed. Callback: yes.
CAP_EXPORT int32_t get_md5_info(const char* path, char* md5, int32_t size, uint32_t* new_file);

KIV_END_DECLS
