// The SQLite calls of the MD5 database as one table of function pointers,
// so that a test can fail any one of them and see what the database does
// (md5/sqlite_calls_testing.h). The product's table holds SQLite's own
// functions. Swapped only while no lookup or store runs; read by whoever
// holds md5_mutex (and by start-up).
#pragma once

#include <sqlite3.h>

struct sqlite_calls {
  int (*open_v2)(const char* name, sqlite3** db, int flags, const char* vfs);
  int (*busy_timeout)(sqlite3* db, int ms);
  int (*prepare_v2)(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail);
  int (*bind_text)(sqlite3_stmt* stmt, int index, const char* text, int bytes, void (*destructor)(void*));
  int (*bind_int64)(sqlite3_stmt* stmt, int index, sqlite3_int64 value);
  int (*step)(sqlite3_stmt* stmt);
  const unsigned char* (*column_text)(sqlite3_stmt* stmt, int column);
  sqlite3_int64 (*column_int64)(sqlite3_stmt* stmt, int column);
  int (*reset)(sqlite3_stmt* stmt);
  int (*clear_bindings)(sqlite3_stmt* stmt);
  const char* (*sql)(sqlite3_stmt* stmt);
  int (*finalize)(sqlite3_stmt* stmt);
  sqlite3_stmt* (*next_stmt)(sqlite3* db, sqlite3_stmt* stmt);
  int (*close)(sqlite3* db);
  const char* (*errmsg)(sqlite3* db);
  const char* (*errstr)(int code);
  int (*db_readonly)(sqlite3* db, const char* name);
};

// SQLite's own functions.
extern const sqlite_calls kSqliteRealCalls;
// The calls the database makes. Never null.
extern const sqlite_calls* g_sqlite;
