// The MD5 memory cache: path -> md5_info in the context's md5_hash, at most
// md5_hash_size entries, backed by the database of md5_db.h.
//
// A stored MD5 is served only for the same file with the same content as far
// as the system shows (md5_fs_same_file: device and file, size, both times to
// the nanosecond), and only when it was stored at least a second after the
// file's last change: a change within the same tick of the file system's
// clock, with the times put back, leaves the status as it was, so such an
// entry is hashed again when next used. A file is hashed only through a
// handle whose own status is the one looked up, so a file swapped in between
// is never hashed in its place.
//
// get_md5_info (exported) and md5_image_info (the plug-in's records), in md5.h, are the
// entry points. A hit for an unchanged file is served under md5_read_lock's
// shared side alone, so callers on many threads are served at once; any
// other lookup takes md5_mutex and runs the steps below with it held,
// searching under the shared side and changing the table under the
// exclusive side as well, so those hits never wait for a hash or the
// database.
#pragma once

#include <atomic>
#include <cstdint>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/thread_annotations.h"
#include "md5/md5.h"
#include "os/md5_fs.h"

struct md5_info {
  uint32_t mtime;  // low 32 bits of the times in seconds, for the log lines
  uint32_t ctime;
  // Uptime second of the creation or the last hit: hits under the shared
  // side refresh it, so it is read and written as an atomic (md5_info_last_use).
  uint32_t update_time;
  char md5_content[33];
  md5_file_status file;  // the status the MD5 was taken at
  int64_t stored_ns;     // wall clock of the hash
};

// The entry's update_time, while hits may refresh it.
inline uint32_t md5_info_last_use(const md5_info* info) {
  return std::atomic_ref<const uint32_t>(info->update_time).load(std::memory_order_relaxed);
}

int32_t md5_hash_search(const char* path, char* md5, int32_t size, md5_info** entry)
    REQUIRES_SHARED(g_process_context.md5_read_lock);
int32_t md5_hash_add(const char* path, const char* md5, const md5_file_status& file, int64_t stored_ns)
    REQUIRES(g_process_context.md5_mutex, g_process_context.md5_read_lock);
// xhash_walk's callback over md5_hash, called inside md5_hash_add.
int32_t md5_hash_evict_cb(const void* key, uint32_t keylen, void* value, void* arg)
    REQUIRES(g_process_context.md5_mutex, g_process_context.md5_read_lock);
