// Test hooks of the MD5 database's SQLite calls. Call only while no lookup
// or store runs.
#pragma once

#include "md5/sqlite_calls.h"

inline const sqlite_calls& sqlite_real_calls() { return kSqliteRealCalls; }
// Puts `calls` in place (kept by address); null restores SQLite's own.
inline void sqlite_set_calls(const sqlite_calls* calls) { g_sqlite = calls != nullptr ? calls : &kSqliteRealCalls; }
