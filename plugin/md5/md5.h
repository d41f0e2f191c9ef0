// The MD5 layer as the other folders see it: the MD5 of a file (the export
// get_md5_info) and of a process's image, a view of the memory cache's
// entries for the dump, and the database's start-up, reopen and row count.
// The cache's entries (md5_cache.h) and the database's rows and statements
// (md5_db.h) stay inside md5/: other folders see an entry only as a view
// taken under the cache's locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/thread_annotations.h"
#include "os/md5_fs.h"

struct sqlite3;

// ---- The memory cache (md5_cache.h inside this folder holds its entries).

// The MD5 of a process's image: the file whose status the system gave
// through the process when its record was read (`status`), cached under the
// record's `path`. That very file is hashed through `live_name` (the name
// that opens it while the process lives; may be null), else through `path`
// when `path_changed` is false and the path still names a file of that
// status; otherwise the MD5 stays empty and image_md5_unverified counts it.
// 0 served or hashed; -1 for bad arguments, a file that is no regular file
// or too big (new_file set as by get_md5_info), or an image that could not
// be verified; the lock's code when md5_mutex cannot be taken or released.
int32_t md5_image_info(const char* path, bool path_changed, const char* live_name, const md5_file_status& status,
                       char* md5, int32_t size, uint32_t* new_file)
    EXCLUDES(g_process_context.md5_mutex, g_process_context.md5_read_lock);

// Whether the memory cache would serve the MD5 of the image at `path` of
// `status` as it stands (the check of a hit, nothing written): an image it
// does not know is hashed through its process, which must then still run.
bool md5_image_cached(const char* path, const md5_file_status& status) EXCLUDES(g_process_context.md5_read_lock);

// The export of cap_process_api.h, declared again for the analysis: it takes
// md5_mutex, so it is never entered holding it (proc_mutex may be held),
// nor holding fork_rwlock, under which no other lock is taken.
extern "C" int32_t get_md5_info(const char* path, char* md5, int32_t size, uint32_t* new_file)
    EXCLUDES(g_process_context.md5_mutex, g_process_context.md5_read_lock, g_process_context.fork_rwlock);

// One entry of the cache as the dump shows it, valid during the visit only.
struct md5_entry_view {
  const char* key;  // the path as filed, not necessarily terminated within keylen
  uint32_t keylen;
  uint32_t last_use;  // uptime second of the creation or the last hit
  const char* md5;    // terminated
};
// Every entry in the hash's own order.
void md5_cache_view_entries(void (*visit)(const md5_entry_view& entry, void* arg), void* arg)
    REQUIRES(g_process_context.md5_mutex) REQUIRES_SHARED(g_process_context.md5_read_lock);

// ---- The database (md5_db.h inside this folder holds its rows).

// The rows PATH_MD5 holds, as counted at the open and by each store.
extern std::atomic<int32_t> md5_raw_num;

// Opens (or creates) the database into *slot; with handle_errors, damage is
// repaired as md5_db.h tells.
int32_t MD5_db_create(sqlite3** slot, bool handle_errors) REQUIRES(g_process_context.md5_mutex);
// Opens the database again when the last open ended without one for a
// fault that passes, or when a file open for reading only can be written
// again; does nothing otherwise (an open database, or damage that could not
// be replaced).
void md5_db_reopen() REQUIRES(g_process_context.md5_mutex);
// Whether md5_db_reopen may have something to do: the database waits to be
// opened again, or is open for reading only. Any thread, no lock: the
// periodic pass takes md5_mutex only then.
bool md5_db_reopen_pending();
