// Fixture of the MD5 tests: a fresh context, a temporary program directory
// (so "@/../var/data/md5_db.db" lands inside it), the fake clock at a time no
// earlier test used (the last eviction attempt is process-wide), and helpers
// for real files and direct looks into the database file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "cap_process_api.h"
#include "core/context.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "md5/md5_cache.h"
#include "md5/md5_db.h"
#include "md5_test_os.h"
#include "plugin_fixture.h"
#include "test_support.h"
#include "wall_clock_testing.h"

namespace md5test {

constexpr const char* kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";
constexpr const char* kMd5Fox = "9e107d9d372bb6826bd81d3542a419d6";  // "The quick brown fox jumps over the lazy dog"
constexpr const char* kMd5Empty = "d41d8cd98f00b204e9800998ecf8427e";

// What get_md5_info answered before the context was set up (main.cpp asks
// before any test runs).
struct before_startup_answer {
  bool ready = true;
  int32_t rc = 0;
  uint32_t new_file = 0;
};
extern before_startup_answer g_before_startup;

// A row as the database file holds it, read over a connection of the test's own.
struct db_row {
  bool found = false;
  std::string md5;
  int64_t mtime = 0;
  int64_t ctime = 0;
};

class Md5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    static uint64_t next_start = 0;
    next_start += 100000;  // seconds; far beyond any eviction window of the previous test
    kiv_test_clock_set_msec(next_start * 1000);
    kivtest::fresh_context(512, 1024);
    g_process_context.md5_db_max = 102400;
    md5_raw_num.store(0);
    // The files are made a moment before they are looked up: what is stored
    // of them would be hashed again at each use (see RacilyCleanEntry).
    kivtest::wall_clock_run_ahead_ns(2000000000);
  }

  void TearDown() override {
    kivtest::wall_clock_run_ahead_ns(0);
    md5_db_destroy(&g_process_context.md5_db);
    kiv_test_clock_use_real();
    // The tables fresh_context made; the next test makes its own.
    process_context& ctx = g_process_context;
    for (xhash_t** table : {&ctx.md5_hash, &ctx.process_info_hash, &ctx.events_hash, &ctx.fork_hash,
                            &ctx.black_list, &ctx.white_list}) {
      if (*table != nullptr) xhash_destroy(*table);
      *table = nullptr;
    }
  }

  static void advance_sec(uint64_t seconds) { kiv_test_clock_advance_msec(seconds * 1000); }

  void open_db() { ASSERT_EQ(MD5_db_create(&g_process_context.md5_db, true), 0); }

  // A new, empty memory table; the database connection stays.
  static void fresh_memory() {
    xhash_destroy(g_process_context.md5_hash);
    g_process_context.md5_hash = xhash_create(free, nullptr);
  }

  std::string db_path() const { return dir.path("var/data/md5_db.db"); }
  std::string backup_path() const { return dir.path("var/data/md5_db.db.bak"); }

  // Writes a file under files/ and gives it a fixed modification time.
  std::string file(const std::string& name, const std::string& content, int64_t mtime = 1600000000) const {
    std::string rel = "files/" + name;
    dir.write_file(rel, content);
    std::string path = dir.path(rel);
    EXPECT_TRUE(set_mtime(path, mtime));
    return path;
  }

  // The answer of get_md5_info: result, text and the new-file flag (0 before the call).
  struct answer {
    int32_t rc;
    std::string md5;
    uint32_t new_file;
  };
  static answer ask(const std::string& path) {
    char md5[33] = "unchanged";
    uint32_t new_file = 0;
    int32_t rc = get_md5_info(path.c_str(), md5, sizeof(md5), &new_file);
    return {rc, md5, new_file};
  }

  static void run_sql(const std::string& db, const std::string& sql) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "");
    sqlite3_free(err);
    sqlite3_close(conn);
  }

  db_row read_row(const std::string& path) const {
    db_row row;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db_path().c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(conn);
      return row;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT MD5, MTIME, CTIME FROM PATH_MD5 WHERE PATH = ?", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        row.found = true;
        row.md5 = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        row.mtime = sqlite3_column_int64(stmt, 1);
        row.ctime = sqlite3_column_int64(stmt, 2);
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return row;
  }

  int64_t row_count() const {
    sqlite3* conn = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(db_path().c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM PATH_MD5", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        count = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(conn);
    return count;
  }

  kivtest::TempProgramDir dir;
};

}  // namespace md5test
