// The MD5 memory cache: path -> md5_info in the context's md5_hash, at most
// md5_hash_size entries, backed by the database of md5_db.h.
//
// get_md5_info (exported) is the one entry point; it takes md5_mutex and
// every other function here runs with md5_mutex held.
#pragma once

#include <cstdint>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/thread_annotations.h"

struct md5_info {
  uint32_t mtime;
  uint32_t ctime;
  uint32_t update_time;
  char md5_content[33];
};

int32_t md5_hash_search(const char* path, char* md5, int32_t size, md5_info** entry)
    REQUIRES(g_process_context.md5_mutex);
int32_t md5_hash_add(const char* path, const char* md5, uint32_t mtime, uint32_t ctime)
    REQUIRES(g_process_context.md5_mutex);
// xhash_walk's callback over md5_hash, called inside md5_hash_add.
int32_t md5_hash_evict_cb(const void* key, uint32_t keylen, void* value, void* arg)
    REQUIRES(g_process_context.md5_mutex);

// The export of cap_process_api.h, declared again for the analysis: it takes
// md5_mutex, so it is never entered holding it (proc_mutex may be held),
// nor holding fork_rwlock, under which no other lock is taken.
extern "C" int32_t get_md5_info(const char* path, char* md5, int32_t size, uint32_t* new_file)
    EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock);
