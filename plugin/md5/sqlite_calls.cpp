#include "md5/sqlite_calls.h"

const sqlite_calls kSqliteRealCalls = {
    sqlite3_open_v2,      sqlite3_busy_timeout, sqlite3_prepare_v2, sqlite3_bind_text,      sqlite3_bind_int64,
    sqlite3_step,         sqlite3_column_text,  sqlite3_column_int64, sqlite3_reset,        sqlite3_clear_bindings,
    sqlite3_sql,          sqlite3_finalize,     sqlite3_next_stmt,  sqlite3_close,          sqlite3_errmsg,
    sqlite3_errstr,       sqlite3_db_readonly,
};

const sqlite_calls* g_sqlite = &kSqliteRealCalls;
