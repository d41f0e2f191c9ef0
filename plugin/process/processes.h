// The process layer as the other folders see it: the process record
// (process_info of cap_process_api.h), the event of a new process as it was
// read at its creation, the records of the event in flight, and the calls
// that read, keep, relate and watch processes. The table's nodes, the fork
// relations and the monitor slots stay inside process/: other folders see a
// node only as a copy (a record, or a view for a dump) taken under the
// table's locks.
//
// event_records are sixteen records in static storage used by one event at a
// time on the worker thread only (no lock): record 0 the new process,
// records 1 to 15 its ancestors. Dispatch fills record 0, the pipeline's
// stages the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/thread_annotations.h"
#include "kivbase.h"
#include "os/md5_fs.h"
#include "plugins/etw.h"

constexpr int kEventRecordCount = 16;
extern process_info event_records[kEventRecordCount];

// What the system told of a record's image file when the record was read.
enum class image_fact : int8_t {
  by_path = 0,  // this OS tells nothing beyond the path: the image is hashed by its path
  known,        // `status` is the status of the very file the process ran
  unknown,      // the process was gone before its image could be examined
};
// What a record read from the system came with: the facts of its image
// file, and whether its parent was read.
struct record_image {
  md5_file_status status;  // with `known`
  image_fact fact;
  bool path_changed;  // the record's path is not the system's own text, whole (never opened by name)
  // The parent could not be read and the caller knew none: the record's ppid
  // 0 and its guid are no facts. Such a record is handed out but never
  // kept, so that the next need reads the process again.
  bool parent_unknown;
};
// The image facts of event_records, index for index; emptied with them.
extern record_image event_images[kEventRecordCount];

// One process-creation event, as read when the system told of it
// (etw_read_event, below). Owns its five texts (malloc'd,
// freed with free); ownership moves with the bytes, through the event ring
// to the worker thread, which frees them once the event is dispatched.
struct proc_event {
  uint32_t pid;
  uint32_t ppid;
  char* img;        // never null in a queued event
  char* cmd;        // never null in a queued event
  char* img_path;   // or null
  char* user;       // or null
  char* cwd;        // or null
  uint32_t login_id;
  uint32_t login_type;
  record_image image;  // the image file that ran, taken as the event is read
};
// Frees the event's texts and nulls them; null is ignored.
void proc_event_free(proc_event* event);

// Empties a record (numbers 0, first byte of every text 0); null is ignored.
void proc_info_reset(process_info* info);
// Makes the record of the system process (pid 4) without reading the system.
void proc_info_make_system(process_info* info);
// guid = ppid << 32 | pid, both as 32-bit values.
uint64_t proc_guid(int32_t pid, int32_t ppid);
void proc_info_dump(const process_info* info);

// ---- The process table (its locks: process_table.h inside this folder).

struct process_node;  // a table entry; its fields are the table's own

// The pid keys of the table, also those of fork_hash: the hash is the pid,
// equality compares its four bytes whatever the length given.
uint32_t pid_hash(const void* key);
int32_t pid_equal(const void* a, uint32_t length, const void* b);

using process_table_create2_fn = xhash_t* (*)(xhash_value_free_fn value_free, xhash_hash_fn hash_fn,
                                              xhash_equal_fn equal_fn, void* reserved);
// Makes ctx's table through `create2` (start-up passes its own call, which
// tests can fail): an empty node_list and a pid-keyed hash whose release
// frees the node. The hash, or null when create2 gave none. Not checked by
// the analysis: start-up calls it before proc_mutex exists or other threads run.
xhash_t* process_table_create(process_context* ctx, process_table_create2_fn create2) NO_THREAD_SAFETY_ANALYSIS;

// Stores a copy of the record under its pid, in the free node at the front,
// else in a new one; a full table first evicts its least recently used
// entry, whose node is then reused. 0 stored; 1 table full and no node to
// evict; -1 failure (nothing stored; an eviction stays done).
int32_t process_table_insert(const process_info* info)
    REQUIRES(g_process_context.proc_mutex, g_process_context.proc_read_lock);
// Removes pid's entry; its node becomes free. 0 removed, else not there.
int32_t process_table_remove(int32_t pid) REQUIRES(g_process_context.proc_mutex, g_process_context.proc_read_lock);
// The number of live entries; 0 before the table exists. The run-status dump
// alone calls it, without proc_mutex on purpose: a figure that may be stale.
uint32_t process_table_count() NO_THREAD_SAFETY_ANALYSIS;

// Copies the command line of pid's entry into `out` (whole characters, cut
// to `size`). False, `out` untouched, when the table has no such entry.
bool process_table_copy_cmdline(int32_t pid, char* out, size_t size)
    REQUIRES_SHARED(g_process_context.proc_read_lock);
// Marks pid's entry seen now (its update_time the uptime second) and copies
// it out into `out`. False, `out` untouched, when the table has no such entry.
bool process_table_mark_seen(int32_t pid, process_info* out)
    REQUIRES(g_process_context.proc_mutex, g_process_context.proc_read_lock);

// An entry as a dump prints it: its numbers and its texts as the table
// holds them (never null; "" for a text it has none of). Valid only while
// the walk that handed it out runs.
struct process_entry_view {
  int32_t pid;  // 0 for a free node
  int32_t ppid;
  uint64_t guid;
  int8_t ppid_flag;
  const char* cur_path;
  const char* path;
  const char* md5;
  const char* cmdline;
  const char* user_name;
  uint64_t update_time;
};
// Live entries in the hash's own order, each with the pid it is filed under.
void process_table_view_entries(void (*visit)(int32_t filed_under, const process_entry_view& entry, void* arg),
                                void* arg) REQUIRES(g_process_context.proc_mutex)
    REQUIRES_SHARED(g_process_context.proc_read_lock);
// Every node in node_list order, free ones (pid 0) included.
void process_table_view_nodes(void (*visit)(const process_entry_view& entry, void* arg), void* arg)
    REQUIRES(g_process_context.proc_mutex);

// ---- Parent relations (fork.h inside this folder holds their table).

// Records one fork message under fork_rwlock, which it takes; no other lock
// is taken while it is held. The caller (the worker's intake) holds no
// plug-in lock.
int32_t fork_msg_receive(uint32_t pid, uint32_t ppid)
    EXCLUDES(g_process_context.fork_rwlock, g_process_context.fork_read_lock, g_process_context.proc_mutex,
             g_process_context.md5_mutex);

// ---- The ancestry walk and the agent monitor's pid (ancestry.h).

// The agent monitor's pid, looked up only while it is not known yet; logs
// "monitor pid: %d" when it looks.
uint32_t monitor_pid_known();

// Writes pid and then its parent, grandparent ... into tree_pids, stopping
// before a pid 0 or 4 or after depth entries. Follows valid links of
// fork_hash, falling back to the system (with a status message per
// ancestor) for the rest of the walk once a link is missing or stale.
// Reads the relations under fork_read_lock's shared side and sends its
// status messages after it; the caller holds no plug-in lock, except that a
// tree query made from a monitor callback holds proc_mutex (taken before
// the fork locks, never after). Always 0.
int32_t tree_pids_walk(uint32_t pid, uint32_t* tree_pids, int32_t depth)
    EXCLUDES(g_process_context.fork_rwlock, g_process_context.fork_read_lock, g_process_context.md5_mutex);

// ---- The monitor callbacks other plug-ins register (monitor.h).

// Calls every active callback with (path, flag), in slot order. Callbacks
// may call the exports (proc_mutex is re-entrant); one deleted by an earlier
// callback of the run is not called, one registered during the run still
// runs for this path, and each name has at most one turn a run.
void run_process_monitor(const char* path, uint32_t flag) REQUIRES(g_process_context.proc_mutex);

// ---- Reads of a process from the system (system_read.h: their steps).

// Fills ppid, path, cmdline, user_name and cur_path of `record` for `pid`
// (the caller set pid and emptied the record). 0 when at least the image
// path and command line were read; -1 otherwise (also for pid 0 and 4,
// which are not read, and for a pid the OS has no room for). `image`
// receives what the system told of the image file.
int32_t system_read_process(int32_t pid, process_info* record);
int32_t system_read_process(int32_t pid, process_info* record, record_image* image);

// The MD5 of a record's image into record->md5, by what `image` tells:
// the very file that ran where the system tells its status, else by the
// path (get_md5_info). `new_file` as get_md5_info's. Takes md5_mutex, so the
// caller may hold proc_mutex but not md5_mutex.
void system_image_md5(process_info* record, const record_image& image, uint32_t* new_file);

// Reads the new process of `record` into `event` (emptied first), which then
// owns its texts. 0; -1 when the record has no image name or a text cannot
// be kept (no memory), `event` then owning nothing. A command line too long
// for the event keeps its longest prefix that fits (logged at level 3).
int32_t etw_read_event(const etw_record* record, proc_event* event);
