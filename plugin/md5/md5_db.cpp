// The MD5 database: one SQLite connection in g_process_context.md5_db, its
// two prepared statements (lookup, store) made on first use and finalized
// whenever the connection is closed, the repair that replaces a damaged
// file by a new one, and the reopen of a database that a passing fault
// (a lock, a full disk, a read-only file, an I/O error) kept from opening.
// Every value reaches SQLite as a bound parameter.
#include "md5/md5_db.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>

#include "core/context.h"
#include "core/log.h"
#include "md5/sqlite_calls.h"
#include "os/md5_fs.h"

std::atomic<int32_t> md5_raw_num{0};

namespace {

constexpr uint32_t kPathSize = 260;
constexpr int kBusyTimeoutMs = 1000;  // a lock held briefly by another process is waited for
constexpr const char* kDbName = "@/../var/data/md5_db.db";
constexpr const char* kDbBackupName = "@/../var/data/md5_db.db.bak";

constexpr const char* kPragmaCache = "PRAGMA cache_size = 10;";
constexpr const char* kPragmaSync = "PRAGMA synchronous = 0;";
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS PATH_MD5(PATH VARCHAR(1025) PRIMARY KEY     NOT NULL,MD5           VARCHAR(33)    NOT "
    "NULL,MTIME         INTEGER        NOT NULL,CTIME         INTEGER        NOT NULL);";
constexpr const char* kIntegrityCheck = "PRAGMA integrity_check(1);";
constexpr const char* kCountRows = "SELECT COUNT(PATH) FROM PATH_MD5";
constexpr const char* kTableColumns = "PRAGMA table_info(PATH_MD5);";
constexpr const char* kSelectRow =
    "SELECT MD5, MTIME, CTIME, SIZE, DEV, INO, MTIME_NS, CTIME_NS, STORED_NS FROM PATH_MD5 WHERE PATH = ?;";
constexpr const char* kStoreRow =
    "INSERT OR REPLACE INTO PATH_MD5(PATH, MD5, MTIME, CTIME, SIZE, DEV, INO, MTIME_NS, CTIME_NS, STORED_NS) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// The columns added to the table as it always was, each with a default that
// names no file: a row stored before they existed never matches a file and
// is hashed again at its first use, then stored with them.
struct added_column {
  const char* name;
  const char* add;
};
constexpr added_column kAddedColumns[] = {
    {"SIZE", "ALTER TABLE PATH_MD5 ADD COLUMN SIZE INTEGER NOT NULL DEFAULT -1;"},
    {"DEV", "ALTER TABLE PATH_MD5 ADD COLUMN DEV INTEGER NOT NULL DEFAULT 0;"},
    {"INO", "ALTER TABLE PATH_MD5 ADD COLUMN INO INTEGER NOT NULL DEFAULT 0;"},
    {"MTIME_NS", "ALTER TABLE PATH_MD5 ADD COLUMN MTIME_NS INTEGER NOT NULL DEFAULT 0;"},
    {"CTIME_NS", "ALTER TABLE PATH_MD5 ADD COLUMN CTIME_NS INTEGER NOT NULL DEFAULT 0;"},
    {"STORED_NS", "ALTER TABLE PATH_MD5 ADD COLUMN STORED_NS INTEGER NOT NULL DEFAULT 0;"},
};

// Full paths of the database and of its backup, resolved by MD5_db_create.
char g_db_path[kPathSize] GUARDED_BY(g_process_context.md5_mutex);
char g_db_backup_path[kPathSize] GUARDED_BY(g_process_context.md5_mutex);

// Set when the last open ended without a database for a fault that passes,
// so that md5_db_reopen tries again; cleared by an open that succeeds and by
// one that ends on damage it could not replace (the file would be found
// damaged again) or on a name that cannot be made, and by md5_db_destroy.
// Written by MD5_db_create, which start-up runs before lookups and everyone
// else under md5_mutex; atomic only so that no reader needs to know which.
std::atomic<bool> g_reopen_wanted{false};
// Whether the open connection could only open its file for reading.
std::atomic<bool> g_opened_read_only{false};

// The statements prepared on `owner`; null until first used.
struct prepared_statements {
  sqlite3* owner;
  sqlite3_stmt* select_row;
  sqlite3_stmt* store_row;
};
prepared_statements g_statements GUARDED_BY(g_process_context.md5_mutex);

// Finalizes every statement of the connection (ours and any left by a
// failed step), then closes it. The slot is emptied.
void close_connection(sqlite3** slot) REQUIRES(g_process_context.md5_mutex) {
  sqlite3* db = *slot;
  *slot = nullptr;
  if (db == nullptr) return;
  g_opened_read_only.store(false);
  if (g_statements.owner == db) g_statements = prepared_statements{};
  while (sqlite3_stmt* stmt = g_sqlite->next_stmt(db, nullptr)) g_sqlite->finalize(stmt);
  g_sqlite->close(db);
}

// The statement for `sql` on the current connection, prepared once.
int32_t prepared(sqlite3* db, sqlite3_stmt** cached, const char* sql, sqlite3_stmt** out)
    REQUIRES(g_process_context.md5_mutex) {
  if (g_statements.owner != db) {
    // A new connection: statements of an old one were finalized when it closed.
    g_statements = prepared_statements{};
    g_statements.owner = db;
  }
  if (*cached == nullptr) {
    int32_t rc = g_sqlite->prepare_v2(db, sql, -1, cached, nullptr);
    if (rc != SQLITE_OK) {
      g_sqlite->finalize(*cached);
      *cached = nullptr;
      return rc;
    }
  }
  *out = *cached;
  return SQLITE_OK;
}

// Runs one fixed statement of the set-up to its end; the count query's value
// lands in *count when given.
int32_t run_setup_statement(sqlite3* db, const char* sql, int64_t* count) {
  sqlite3_stmt* stmt = nullptr;
  int32_t rc = g_sqlite->prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    g_sqlite->finalize(stmt);
    return rc;
  }
  while ((rc = g_sqlite->step(stmt)) == SQLITE_ROW) {
    if (count != nullptr) *count = g_sqlite->column_int64(stmt, 0);
  }
  g_sqlite->finalize(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// SQLite reads a damaged file without complaint until a statement happens
// to walk into the damage, and a table that disagrees with its index answers
// a lookup with another row. The whole file is checked once at open: any
// answer but "ok" is damage (SQLITE_CORRUPT), logged with SQLite's first
// finding.
int32_t check_integrity(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int32_t rc = g_sqlite->prepare_v2(db, kIntegrityCheck, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = g_sqlite->step(stmt);
    const auto* first = rc == SQLITE_ROW ? reinterpret_cast<const char*>(g_sqlite->column_text(stmt, 0)) : nullptr;
    if (rc == SQLITE_ROW && first == nullptr) {
      rc = SQLITE_NOMEM;  // an answer without its text: SQLite ran out of memory
    } else if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
      rc = first != nullptr && std::strcmp(first, "ok") == 0 ? SQLITE_OK : SQLITE_CORRUPT;
      if (rc != SQLITE_OK) {
        CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "integrity check: %s", first != nullptr ? first : "no answer");
      }
    }
  }
  g_sqlite->finalize(stmt);
  return rc;
}

// Adds the columns the table lacks (a file of an earlier version has only
// the first four).
int32_t add_missing_columns(sqlite3* db) {
  bool have[sizeof(kAddedColumns) / sizeof(kAddedColumns[0])] = {};
  sqlite3_stmt* stmt = nullptr;
  int32_t rc = g_sqlite->prepare_v2(db, kTableColumns, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = g_sqlite->step(stmt)) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(g_sqlite->column_text(stmt, 1));
      if (name == nullptr) {
        rc = SQLITE_NOMEM;  // a column without its name: SQLite ran out of memory
        break;
      }
      for (size_t i = 0; i < sizeof(have); ++i) {
        if (std::strcmp(name, kAddedColumns[i].name) == 0) have[i] = true;
      }
    }
    rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  g_sqlite->finalize(stmt);
  for (size_t i = 0; rc == SQLITE_OK && i < sizeof(have); ++i) {
    if (!have[i]) rc = run_setup_statement(db, kAddedColumns[i].add, nullptr);
  }
  return rc;
}

// The message SQLite gives for `code` on the connection (or without one).
const char* error_message(sqlite3* db, int32_t code) {
  const char* message = db != nullptr ? g_sqlite->errmsg(db) : g_sqlite->errstr(code);
  return message != nullptr ? message : "";
}

// Damage is what the file itself holds: it stays until the file is
// replaced. Everything else (busy, locked, full, read-only, I/O errors, a
// file that cannot be opened now, memory) belongs to the moment and passes:
// the file is kept and used again once the fault is gone.
bool is_damage(int32_t code, const char* message) {
  const int primary = code & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return true;
  if (std::strcmp(message, "database disk image is malformed") == 0) return true;
  // A file without the table (or without one of its columns) is no
  // database of ours: it is replaced like a damaged one.
  return std::strstr(message, "no such column") != nullptr || std::strstr(message, "no such table") != nullptr;
}

// Moves the database file to the backup name, unless there is none.
void move_aside() REQUIRES(g_process_context.md5_mutex) {
  if (g_db_backup_path[0] == '\0') {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "no backup path, %s stays", g_db_path);
    return;
  }
  md5_fs_move_aside(g_db_path, g_db_backup_path);
}

// SQLite takes text lengths as int; a longer text is bound in full only if it fits.
int text_length(uint32_t length) { return length > INT_MAX ? -1 : static_cast<int>(length); }

}  // namespace

int32_t MD5_db_create(sqlite3** slot, bool handle_errors) {
  if (slot == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal!");
    return -1;
  }
  close_connection(slot);  // never leak a connection the slot still held
  g_reopen_wanted.store(false);
  if (dirutils_path_transform(kDbName, g_db_path, kPathSize) != 0) {
    // SQLite would take the empty name for a private temporary file: the
    // plug-in runs without the database instead.
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "open db failed,path=%s", kDbName);
    return SQLITE_CANTOPEN;
  }
  if (dirutils_path_transform(kDbBackupName, g_db_backup_path, kPathSize) != 0) {
    // The database goes on without a backup name: a damaged file then
    // stays where it is.
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "backup path does not fit, path=%s", kDbBackupName);
    g_db_backup_path[0] = '\0';
  }
  // None of them writable by others: a name planted there would be opened
  // as the database. A directory that cannot be made fails the open below,
  // which says so.
  md5_fs_make_parent_dirs(g_db_path);

  // A link at the file's own name (or its journal's) is refused, not
  // followed: the database would be made in whatever file it points at.
  // SQLite's NOFOLLOW refuses a link anywhere on the way, so the file is
  // opened by its directory with every link resolved: a program directory
  // reached through a link (an installation under a linked, versioned
  // directory) keeps its database. Should a directory be swapped for a link
  // after the resolution, SQLite refuses that link as well: the race can
  // only fail the open (tried again at the next pass), never follow a link.
  // SQLite takes file names in UTF-8 on every system.
  char resolved[kPathSize * 4];
  char sqlite_name[kPathSize * 12];
  if (int32_t err = md5_fs_resolve_dir(g_db_path, resolved, sizeof(resolved)); err != 0) {
    // The directory could not be made or reached: perhaps for a moment.
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "open db failed,path=%s", g_db_path);
    g_reopen_wanted.store(true);
    return SQLITE_CANTOPEN;
  }
  if (md5_fs_sqlite_name(resolved, sqlite_name, sizeof(sqlite_name)) != 0) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "open db failed,path=%s", g_db_path);
    return SQLITE_CANTOPEN;
  }
  int32_t rc = g_sqlite->open_v2(sqlite_name, slot, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  if (rc == SQLITE_OK) rc = g_sqlite->busy_timeout(*slot, kBusyTimeoutMs);
  if (rc != SQLITE_OK) {
    // Limited: the reopen at every periodic pass says it again.
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "open db failed,path=%s", g_db_path);
    close_connection(slot);
    // A regular file that does not open now (no descriptor, no permission,
    // an I/O error) is kept for the next try. What never opens as a
    // database (a link, a directory) is moved aside, and the next try makes
    // a new file.
    if (md5_fs_entry_at(g_db_path) == md5_fs_entry::other) move_aside();
    g_reopen_wanted.store(true);
    return rc;
  }

  int64_t count = 0;
  const char* const steps[] = {kPragmaCache, kPragmaSync, kCreateTable, kIntegrityCheck, kTableColumns, kCountRows};
  for (const char* sql : steps) {
    if (sql == kIntegrityCheck) {
      rc = check_integrity(*slot);
    } else if (sql == kTableColumns) {
      rc = add_missing_columns(*slot);
    } else {
      rc = run_setup_statement(*slot, sql, sql == kCountRows ? &count : nullptr);
    }
    if (rc != SQLITE_OK) {
      const bool damaged = is_damage(rc, error_message(*slot, rc));
      if (handle_errors) rc = md5_db_check_error(slot, rc);
      if (!damaged) {
        // A lock or a full disk in the middle of the set-up: nothing of a
        // half-made open is used, the whole open runs again at the next pass.
        close_connection(slot);
        g_reopen_wanted.store(true);
      }
      return rc;
    }
  }
  if (count < 0) count = 0;
  if (count > INT32_MAX) count = INT32_MAX;
  md5_raw_num.store(static_cast<int32_t>(count));
  g_opened_read_only.store(g_sqlite->db_readonly(*slot, "main") == 1);
  CP_LOG(LOG_MILESTONE, SRC_CAP_PROCESS_IMPL, "get md5 db size:%d", static_cast<int>(count));
  return 0;
}

int32_t md5_db_check_error(sqlite3** slot, int32_t code) {
  if (slot == nullptr) return code;
  const char* message = error_message(*slot, code);
  if (!is_damage(code, message)) {
    // A passing fault: the statement at hand is given up, the connection
    // stays. Limited: a lock held for minutes fails every lookup.
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "zErrMsg = %s\n", message);
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "sqlite error code:%d", static_cast<int>(code));
    return code;
  }
  CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "zErrMsg = %s\n", message);
  CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "db damaged!");
  close_connection(slot);
  // An earlier backup is kept: then the rename fails and the same file is opened again.
  move_aside();
  int32_t rc = MD5_db_create(slot, false);
  if (rc == 0) return 0;
  close_connection(slot);
  CP_LOG(LOG_MILESTONE, SRC_CAP_PROCESS_IMPL, "md5_db_destroy!");
  return rc;
}

void md5_db_destroy(sqlite3** slot) {
  if (slot != nullptr) close_connection(slot);
  g_reopen_wanted.store(false);  // closed until the next MD5_db_create
  CP_LOG(LOG_MILESTONE, SRC_CAP_PROCESS_IMPL, "md5_db_destroy!");
}

bool md5_db_reopen_pending() { return g_reopen_wanted.load() || g_opened_read_only.load(); }

void md5_db_reopen() {
  sqlite3** slot = &g_process_context.md5_db;
  if (*slot != nullptr) {
    // A file SQLite could open for reading only (made immutable, on a
    // read-only mount) serves lookups but takes no store: once it can be
    // written again, it is opened again.
    if (!g_opened_read_only.load() || !md5_fs_writable(g_db_path)) return;
  } else if (!g_reopen_wanted.load()) {
    return;
  }
  MD5_db_create(slot, true);
}

int32_t md5_db_search(const char* path, uint32_t length, md5_row* row) {
  sqlite3** slot = &g_process_context.md5_db;
  if (*slot == nullptr || path == nullptr || row == nullptr || text_length(length) < 0) {
    // Every lookup says this while the database is closed.
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal!");
    if (*slot == nullptr && g_reopen_wanted.load()) g_process_context.md5_db_skipped.raise();
    return -1;
  }
  sqlite3_stmt* stmt = nullptr;
  int32_t rc = prepared(*slot, &g_statements.select_row, kSelectRow, &stmt);
  bool found = false;
  if (rc == SQLITE_OK) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "sql sentence %s", g_sqlite->sql(stmt));
    rc = g_sqlite->bind_text(stmt, 1, path, text_length(length), SQLITE_STATIC);
    if (rc == SQLITE_OK) {
      int step = g_sqlite->step(stmt);
      const unsigned char* text = step == SQLITE_ROW ? g_sqlite->column_text(stmt, 0) : nullptr;
      if (step == SQLITE_ROW && text == nullptr) {
        // The column is NOT NULL: no text means SQLite ran out of memory,
        // and an empty MD5 must not be served as the file's.
        rc = SQLITE_NOMEM;
      } else if (step == SQLITE_ROW) {
        *row = md5_row{};
        size_t n = strnlen(reinterpret_cast<const char*>(text), sizeof(row->md5) - 1);
        if (n > 0) std::memcpy(row->md5, text, n);
        row->md5[n] = '\0';
        // Stored as the unsigned 32-bit values; the low 32 bits also read
        // back rows that hold them as negative numbers.
        row->mtime = static_cast<uint32_t>(g_sqlite->column_int64(stmt, 1));
        row->ctime = static_cast<uint32_t>(g_sqlite->column_int64(stmt, 2));
        row->file.size = g_sqlite->column_int64(stmt, 3);
        row->file.device = static_cast<uint64_t>(g_sqlite->column_int64(stmt, 4));
        row->file.file_id = static_cast<uint64_t>(g_sqlite->column_int64(stmt, 5));
        row->file.mtime_ns = g_sqlite->column_int64(stmt, 6);
        row->file.ctime_ns = g_sqlite->column_int64(stmt, 7);
        row->stored_ns = g_sqlite->column_int64(stmt, 8);
        found = true;
      } else if (step != SQLITE_DONE) {
        rc = step;
      }
    }
    g_sqlite->reset(stmt);
    g_sqlite->clear_bindings(stmt);
  }
  if (rc != SQLITE_OK) {
    if (!is_damage(rc, error_message(*slot, rc))) g_process_context.md5_db_skipped.raise();
    rc = md5_db_check_error(slot, rc);
  }
  if (!found) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "not found in db!");
    return -1;
  }
  return rc;
}

void md5_db_insert(const char* path, uint32_t length, const md5_row& row) {
  sqlite3** slot = &g_process_context.md5_db;
  if (*slot == nullptr || path == nullptr || text_length(length) < 0) {
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal!");
    if (*slot == nullptr && g_reopen_wanted.load()) g_process_context.md5_db_skipped.raise();
    return;
  }
  int32_t rows = md5_raw_num.load();
  if (static_cast<int64_t>(rows) >= static_cast<int64_t>(g_process_context.md5_db_max)) {
    // Limited: once the database is full every new image says it.
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "md5 data reach the maxsize:%d", static_cast<int>(rows));
    return;
  }
  sqlite3_stmt* stmt = nullptr;
  int32_t rc = prepared(*slot, &g_statements.store_row, kStoreRow, &stmt);
  if (rc == SQLITE_OK) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "sql: %s", g_sqlite->sql(stmt));
    const size_t md5_len = strnlen(row.md5, 32);
    // The unsigned device and file numbers keep their bits in SQLite's
    // signed 64-bit integers.
    const sqlite3_int64 numbers[] = {
        static_cast<sqlite3_int64>(row.mtime),
        static_cast<sqlite3_int64>(row.ctime),
        static_cast<sqlite3_int64>(row.file.size),
        static_cast<sqlite3_int64>(row.file.device),
        static_cast<sqlite3_int64>(row.file.file_id),
        static_cast<sqlite3_int64>(row.file.mtime_ns),
        static_cast<sqlite3_int64>(row.file.ctime_ns),
        static_cast<sqlite3_int64>(row.stored_ns),
    };
    if ((rc = g_sqlite->bind_text(stmt, 1, path, text_length(length), SQLITE_STATIC)) == SQLITE_OK) {
      rc = g_sqlite->bind_text(stmt, 2, row.md5, static_cast<int>(md5_len), SQLITE_STATIC);
    }
    for (int i = 0; rc == SQLITE_OK && i < static_cast<int>(sizeof(numbers) / sizeof(numbers[0])); ++i) {
      rc = g_sqlite->bind_int64(stmt, 3 + i, numbers[i]);
    }
    if (rc == SQLITE_OK) {
      int step = g_sqlite->step(stmt);
      rc = step == SQLITE_DONE ? SQLITE_OK : step;
    }
    g_sqlite->reset(stmt);
    g_sqlite->clear_bindings(stmt);
  }
  if (rc != SQLITE_OK) {
    if (!is_damage(rc, error_message(*slot, rc))) g_process_context.md5_db_skipped.raise();
    md5_db_check_error(slot, rc);
    return;
  }
  md5_raw_num.fetch_add(1);
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "insert %s into db!", path);
}
