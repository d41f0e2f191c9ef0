// The MD5 database: the SQLite file "@/../var/data/md5_db.db" that keeps,
// across restarts, the MD5 of every hashed executable with what told its
// file and content apart when it was hashed (device and file, size, both
// times to the nanosecond) and when the row was stored. Table PATH_MD5 keeps
// its first four columns as they always were; the others were added with
// defaults, so a row written before them names no file and is hashed again.
//
// Faults: damage (SQLITE_CORRUPT, SQLITE_NOTADB, a failed integrity check,
// a file without the table or its columns) moves the file aside and starts
// a new one. Any other fault passes (busy, locked, full, read-only, I/O
// errors, a file that cannot be opened now): the lookup or store at hand is
// not made and counted in md5_db_skipped, the connection stays, and a
// database that could not be opened is opened again by md5_db_reopen at the
// next periodic pass.
//
// Every call but md5_db_reopen_pending runs under md5_mutex, which guards
// the connection, its prepared statements and the file's paths; the one
// exception is start-up's first MD5_db_create, made before the lock exists
// and before any other thread may use the database (marked where start-up
// makes it, in startup/resources.cpp). MD5_db_create runs again from a repair or a
// reopen. md5_db_check_error and md5_db_destroy work on the slot they are
// given.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/context.h"
#include "core/thread_annotations.h"
#include "md5/md5.h"
#include "os/md5_fs.h"

// One row of PATH_MD5 beside its path.
struct md5_row {
  char md5[33];
  uint32_t mtime;  // the low 32 bits of the file's times in seconds
  uint32_t ctime;
  md5_file_status file;  // size, device, file and the nanosecond times (regular is not stored)
  int64_t stored_ns;     // wall clock of the store
};

int32_t md5_db_check_error(sqlite3** slot, int32_t code) REQUIRES(g_process_context.md5_mutex);
// Closes the database for good: no reopen follows until MD5_db_create runs.
void md5_db_destroy(sqlite3** slot) REQUIRES(g_process_context.md5_mutex);
// The row of `path` into *row (md5 terminated). 0 found, non-zero otherwise.
int32_t md5_db_search(const char* path, uint32_t length, md5_row* row) REQUIRES(g_process_context.md5_mutex);
// Stores (or replaces) the row of `path`.
void md5_db_insert(const char* path, uint32_t length, const md5_row& row) REQUIRES(g_process_context.md5_mutex);
