// The MD5 database: the SQLite file "@/../var/data/md5_db.db" that keeps,
// across restarts, the MD5 of every hashed executable with what told its
// file and content apart when it was hashed (device and file, size, both
// times to the nanosecond) and when the row was stored. Table PATH_MD5 keeps
// its first four columns as they always were; the others were added with
// defaults, so a row written before them names no file and is hashed again.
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
#include "os/md5_fs.h"

struct sqlite3;

// One row of PATH_MD5 beside its path.
struct md5_row {
  char md5[33];
  uint32_t mtime;  // the low 32 bits of the file's times in seconds
  uint32_t ctime;
  md5_file_status file;  // size, device, file and the nanosecond times (regular is not stored)
  int64_t stored_ns;     // wall clock of the store
};

extern std::atomic<int32_t> md5_raw_num;

int32_t MD5_db_create(sqlite3** slot, bool handle_errors);
int32_t md5_db_check_error(sqlite3** slot, int32_t code);
void md5_db_destroy(sqlite3** slot);
// The row of `path` into *row (md5 terminated). 0 found, non-zero otherwise.
int32_t md5_db_search(const char* path, uint32_t length, md5_row* row) REQUIRES(g_process_context.md5_mutex);
// Stores (or replaces) the row of `path`.
void md5_db_insert(const char* path, uint32_t length, const md5_row& row) REQUIRES(g_process_context.md5_mutex);
