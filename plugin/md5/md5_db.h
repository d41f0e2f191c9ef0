// The MD5 database: the SQLite file "@/../var/data/md5_db.db" that keeps,
// across restarts, the MD5 of every hashed executable with its file times.
//
// md5_db_search and md5_db_insert (and the repairs they start) run under
// md5_mutex; MD5_db_create runs at start-up before lookups, and again from a
// repair. md5_db_check_error and md5_db_destroy work on the slot they are
// given.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/context.h"
#include "core/thread_annotations.h"

struct sqlite3;

extern std::atomic<int32_t> md5_raw_num;

int32_t MD5_db_create(sqlite3** slot, bool handle_errors);
int32_t md5_db_check_error(sqlite3** slot, int32_t code);
void md5_db_destroy(sqlite3** slot);
int32_t md5_db_search(const char* path, uint32_t length, char* md5, int32_t size, uint32_t* mtime,
                      uint32_t* ctime) REQUIRES(g_process_context.md5_mutex);
void md5_db_insert(const char* path, uint32_t length, const char* md5, int32_t size, uint32_t mtime,
                   uint32_t ctime) REQUIRES(g_process_context.md5_mutex);
