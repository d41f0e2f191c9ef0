// Each SQLite call of a lookup and of a store failed in turn: whatever
// fails, the caller gets the right MD5, the database ends repaired (damage)
// or keeps its file and serves again (any other error, which passes: the
// call at hand is skipped and counted, an open is made again at the next
// periodic pass), and md5_mutex is free again.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/log_testing.h"
#include "failure_walk.h"
#include "fake_runtime.h"
#include "md5/sqlite_calls_testing.h"
#include "md5_fixture.h"
#include "startup/resources.h"
#include "swapped_calls.h"

namespace md5test {
namespace {

// The failure point: the call after `countdown` more stepped calls gives
// `code` (or, for the column readers, what SQLite gives when out of memory).
struct sqlite_fault {
  int countdown = -1;
  int code = SQLITE_IOERR;
  std::string failed;         // the call that failed, "" until one did
  int given = 0;              // the code the connection then reports
  bool failed_in_store = false;
  bool in_store = false;      // the store's statement has been prepared
  int column = -1;            // with column_int64: the column it read
};
sqlite_fault g_fault;

bool fails(const char* name) {
  if (g_fault.countdown < 0 || !g_fault.failed.empty()) return false;
  if (g_fault.countdown-- > 0) return false;
  g_fault.failed = name;
  g_fault.failed_in_store = g_fault.in_store;
  // A column without its text: SQLite ran out of memory.
  g_fault.given = g_fault.failed == "column_text" ? SQLITE_NOMEM : g_fault.code;
  return true;
}

const sqlite_calls& real() { return sqlite_real_calls(); }

// The calls that report a failure of their own. The others (sql, finalize,
// next_stmt, close, clear_bindings, errmsg, errstr) pass through: they
// cannot fail in a way the caller sees, or only run on the way out.
int open_call(const char* name, sqlite3** db, int flags, const char* vfs) {
  if (fails("open")) {
    *db = nullptr;
    return g_fault.code;
  }
  return real().open_v2(name, db, flags, vfs);
}
int busy_timeout_call(sqlite3* db, int ms) { return fails("busy_timeout") ? g_fault.code : real().busy_timeout(db, ms); }
int prepare_call(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail) {
  if (std::string(sql).rfind("INSERT", 0) == 0) g_fault.in_store = true;
  if (fails("prepare_v2")) {
    *stmt = nullptr;
    return g_fault.code;
  }
  return real().prepare_v2(db, sql, bytes, stmt, tail);
}
int bind_text_call(sqlite3_stmt* stmt, int index, const char* text, int bytes, void (*destructor)(void*)) {
  return fails("bind_text") ? g_fault.code : real().bind_text(stmt, index, text, bytes, destructor);
}
int bind_int64_call(sqlite3_stmt* stmt, int index, sqlite3_int64 value) {
  return fails("bind_int64") ? g_fault.code : real().bind_int64(stmt, index, value);
}
int step_call(sqlite3_stmt* stmt) { return fails("step") ? g_fault.code : real().step(stmt); }
const unsigned char* column_text_call(sqlite3_stmt* stmt, int column) {
  return fails("column_text") ? nullptr : real().column_text(stmt, column);
}
sqlite3_int64 column_int64_call(sqlite3_stmt* stmt, int column) {
  if (!fails("column_int64")) return real().column_int64(stmt, column);
  g_fault.column = column;
  return 0;
}
// A failing reset still resets the statement, as SQLite's does.
int reset_call(sqlite3_stmt* stmt) {
  int rc = real().reset(stmt);
  return fails("reset") ? g_fault.code : rc;
}
// The message of the failure the connection would carry.
const char* errmsg_call(sqlite3* db) {
  return g_fault.failed.empty() ? real().errmsg(db) : real().errstr(g_fault.given);
}

const sqlite_calls kFailing = {open_call,        busy_timeout_call, prepare_call,     bind_text_call,
                               bind_int64_call,  step_call,         column_text_call, column_int64_call,
                               reset_call,       real().clear_bindings, real().sql,    real().finalize,
                               real().next_stmt, real().close,      errmsg_call,      real().errstr,
                               real().db_readonly};

// What a failed call leaves behind, by what the code means to the database.
enum class outcome { unharmed, rehashed, repaired, skipped };

class Md5DbStepped : public Md5Test {
 protected:
  void TearDown() override {
    kivtest::swap_sqlite(nullptr);
    Md5Test::TearDown();
  }

  // An empty database file on a new connection (no statement prepared yet)
  // and an empty memory table.
  void fresh_db() {
    md5_db_destroy(&g_process_context.md5_db);
    std::filesystem::remove(db_path());
    std::filesystem::remove(backup_path());
    open_db();
    fresh_memory();
    md5_raw_num.store(0);
  }
  // A database file that holds `path`'s row and an empty memory table;
  // with `connected` a new connection to it (no statement prepared yet),
  // else none and the row counter at 0, as before start-up.
  void db_holding(const std::string& path, bool connected) {
    fresh_db();
    ASSERT_EQ(ask(path).md5, kMd5Abc);
    md5_db_destroy(&g_process_context.md5_db);
    fresh_memory();
    if (connected) {
      open_db();
      ASSERT_EQ(md5_raw_num.load(), 1);
    } else {
      md5_raw_num.store(0);
    }
  }
  // Runs `op` with the n-th stepped call failing with `code`.
  template <typename Op>
  static auto with_call_failing(int n, int code, Op op) {
    log_limits_reset_for_test();
    g_fault = sqlite_fault{};
    g_fault.countdown = n;
    g_fault.code = code;
    kivtest::swap_sqlite(&kFailing);
    auto result = op();
    kivtest::swap_sqlite(nullptr);
    return result;
  }
  // Asks for `path` with the n-th stepped call failing with `code`.
  static answer ask_failing(const std::string& path, int n, int code) {
    return with_call_failing(n, code, [&] { return ask(path); });
  }
  // For each code, fails call n = 0, 1, ... of an operation: `step(n, code,
  // where)` sets up, fails and checks, and says whether a call failed. The
  // walk for a code ends at the first n the operation no longer reaches;
  // that n, the number of calls, is recorded as `property` + the code and
  // returned for each code.
  std::vector<int> walk_calls(const std::string& property, const char* never_ended,
                              const std::function<bool(int, int, const std::string&)>& step) {
    std::vector<int> calls;
    for (int code : kCodes) {
      int n = 0;
      for (; n < kWalkLimit; ++n) {
        const std::string where = "call " + std::to_string(n) + ", code " + std::to_string(code);
        const bool failed = step(n, code, where);
        if (HasFatalFailure()) return calls;
        if (!failed) break;
      }
      EXPECT_LT(n, kWalkLimit) << never_ended;
      RecordProperty(property + std::to_string(code), n);
      calls.push_back(n);
    }
    return calls;
  }
  static bool damage(int code) { return code == SQLITE_CORRUPT; }
  static outcome outcome_of(const std::string& call) {
    // The seconds (columns 1 and 2) are kept for the log, and a store read
    // as made in 1970 (column 8) is not in the second of the file's change;
    // what tells the file and its content apart read as 0 matches no file:
    // it is hashed again.
    if (call == "column_int64") {
      return g_fault.column <= 2 || g_fault.column == 8 ? outcome::unharmed : outcome::rehashed;
    }
    if (call == "reset") return outcome::unharmed;         // the step's result is what counts
    return damage(g_fault.given) ? outcome::repaired : outcome::skipped;
  }
  // The lines of the failure, the file moved aside only for damage.
  void expect_error_lines(const kivtest::LogCapture& log, int code, const std::string& where) {
    if (damage(code)) {
      EXPECT_TRUE(log.contains("db damaged!")) << where;
      EXPECT_TRUE(std::filesystem::exists(backup_path())) << where;
    } else {
      EXPECT_TRUE(log.contains("sqlite error code:" + std::to_string(code))) << where;
      EXPECT_FALSE(log.contains("db damaged!")) << where;
      EXPECT_FALSE(log.contains("md5_db_destroy!")) << where;
      EXPECT_FALSE(std::filesystem::exists(backup_path())) << where;
    }
  }
  // A lookup or store that failed: damage repaired; anything else skipped
  // and counted, the connection kept.
  void expect_after_statement(const kivtest::LogCapture& log, int code, const std::string& where) {
    expect_error_lines(log, code, where);
    EXPECT_NE(g_process_context.md5_db, nullptr) << where;
    EXPECT_EQ(g_process_context.md5_db_skipped.get(), damage(code) ? 0u : 1u) << where;
  }

  kivtest::QuietLog quiet_;
  static constexpr int kCodes[] = {SQLITE_IOERR, SQLITE_CORRUPT};
  static constexpr int kWalkLimit = 64;  // far more calls than one lookup and store make
};

// A path the database knows with the file's times, asked for on a new
// connection (so the lookup also prepares its statement).
TEST_F(Md5DbStepped, EveryCallOfALookupThatHitsTheDatabase) {
  const std::string a = file("a.bin", "abc");
  const std::string b = file("b.bin", "The quick brown fox jumps over the lazy dog");
  const auto step = [&](int n, int code, const std::string& where) {
    db_holding(a, true);
    if (HasFatalFailure()) return false;

    g_process_context.md5_db_skipped.reset();
    kivtest::LogCapture log;
    const answer got = ask_failing(a, n, code);
    const std::string failed = g_fault.failed;
    EXPECT_EQ(got.rc, 0) << where;
    EXPECT_EQ(got.md5, kMd5Abc) << where << " (" << failed << ")";
    EXPECT_TRUE(kivtest::context_locks_free()) << where;
    if (failed.empty()) {
      EXPECT_EQ(got.new_file, 0u) << where;  // served from the database
      return false;
    }
    switch (outcome_of(failed)) {
      case outcome::unharmed:
        EXPECT_EQ(got.new_file, 0u) << where << " (" << failed << ")";
        EXPECT_NE(g_process_context.md5_db, nullptr) << where;
        break;
      case outcome::rehashed:
        EXPECT_EQ(got.new_file, 1u) << where << " (" << failed << ")";
        EXPECT_EQ(md5_raw_num.load(), 2) << where;  // the row was written again
        break;
      case outcome::repaired:
        expect_after_statement(log, g_fault.given, where + " (" + failed + ")");
        // The lookup is not retried: the file is hashed and stored in the new database.
        EXPECT_EQ(got.new_file, 1u) << where;
        EXPECT_EQ(read_row(a).md5, kMd5Abc) << where;
        EXPECT_EQ(md5_raw_num.load(), 1) << where;
        break;
      case outcome::skipped:
        expect_after_statement(log, g_fault.given, where + " (" + failed + ")");
        // The lookup is given up: the file is hashed and its row written again.
        EXPECT_EQ(got.new_file, 1u) << where;
        EXPECT_EQ(read_row(a).md5, kMd5Abc) << where;
        EXPECT_EQ(md5_raw_num.load(), 2) << where;
        break;
    }
    // The next lookup is answered and stored: the database still serves.
    const answer next = ask(b);
    EXPECT_EQ(next.rc, 0) << where;
    EXPECT_EQ(next.md5, kMd5Fox) << where;
    EXPECT_TRUE(read_row(b).found) << where;
    return true;
  };
  const std::vector<int> calls = walk_calls("lookup_calls_code_", "the lookup never got past its failure point", step);
  for (int n : calls) EXPECT_GE(n, 7) << "fewer calls than a prepared lookup with a row makes";
}

// A file the database does not know: the lookup misses, the file is hashed
// and the row stored.
TEST_F(Md5DbStepped, EveryCallOfALookupThatMissesAndTheStore) {
  const std::string a = file("a.bin", "abc");
  const std::string b = file("b.bin", "The quick brown fox jumps over the lazy dog");
  const auto step = [&](int n, int code, const std::string& where) {
    fresh_db();
    g_process_context.md5_db_skipped.reset();
    kivtest::LogCapture log;
    const answer got = ask_failing(a, n, code);
    const std::string failed = g_fault.failed;
    const std::string what = where + " (" + failed + (g_fault.failed_in_store ? " of the store)" : " of the lookup)");
    EXPECT_EQ(got.rc, 0) << what;
    EXPECT_EQ(got.md5, kMd5Abc) << what;
    EXPECT_EQ(got.new_file, 1u) << what;
    EXPECT_TRUE(kivtest::context_locks_free()) << what;
    if (failed.empty()) {
      EXPECT_EQ(read_row(a).md5, kMd5Abc) << what;
      EXPECT_EQ(md5_raw_num.load(), 1) << what;
      return false;
    }
    const outcome result = outcome_of(failed);
    if (result == outcome::unharmed) {
      EXPECT_EQ(read_row(a).md5, kMd5Abc) << what;
      EXPECT_EQ(md5_raw_num.load(), 1) << what;
    } else if (g_fault.failed_in_store) {
      // The value is not stored again; the counter counts only stores that were made.
      expect_after_statement(log, g_fault.given, what);
      EXPECT_FALSE(read_row(a).found) << what;
      EXPECT_EQ(md5_raw_num.load(), 0) << what;
    } else {
      // A repaired database, or the one that had a passing fault at the
      // lookup, takes the store.
      expect_after_statement(log, g_fault.given, what);
      EXPECT_TRUE(read_row(a).found) << what;
      EXPECT_EQ(md5_raw_num.load(), 1) << what;
      EXPECT_FALSE(log.contains("param illegal!")) << what;
    }
    const answer next = ask(b);
    EXPECT_EQ(next.md5, kMd5Fox) << what;
    EXPECT_TRUE(read_row(b).found) << what;
    return true;
  };
  walk_calls("lookup_miss_and_store_calls_code_", "the store never got past its failure point", step);
}

// Start-up's open of a database that holds one row: whatever call fails,
// start-up goes on with a database that works or without one, and the MD5
// is answered either way. A database left closed by a passing fault keeps
// its file and its row, and the next periodic pass opens it.
TEST_F(Md5DbStepped, EveryCallOfTheOpenAtStartUp) {
  const std::string a = file("a.bin", "abc");
  const auto step = [&](int n, int code, const std::string& where) {
    db_holding(a, false);
    if (HasFatalFailure()) return false;

    kivtest::LogCapture log;
    const int32_t rc = with_call_failing(n, code, [] { return MD5_db_create(&g_process_context.md5_db, true); });
    const std::string failed = g_fault.failed;
    const std::string what = where + " (" + failed + ")";
    if (failed.empty()) {
      EXPECT_EQ(rc, 0) << what;
      EXPECT_EQ(md5_raw_num.load(), 1) << what;
      return false;
    }
    bool closed = false;
    if (failed == "open" || failed == "busy_timeout") {
      // The file is not known to be damaged: it is kept.
      EXPECT_EQ(rc, code) << what;
      EXPECT_TRUE(log.contains("open db failed,path=")) << what;
      EXPECT_FALSE(std::filesystem::exists(backup_path())) << what;
      closed = true;
    } else if (failed == "column_int64") {
      // The count read as 0: the database works and counts from there.
      EXPECT_EQ(rc, 0) << what;
      EXPECT_NE(g_process_context.md5_db, nullptr) << what;
    } else {
      EXPECT_EQ(rc, damage(g_fault.given) ? 0 : g_fault.given) << what;
      expect_error_lines(log, g_fault.given, what);
      if (damage(g_fault.given)) {
        EXPECT_NE(g_process_context.md5_db, nullptr) << what;
        EXPECT_EQ(md5_raw_num.load(), 0) << what;  // a new, empty file
      }
      closed = !damage(g_fault.given);
    }
    EXPECT_TRUE(kivtest::context_locks_free()) << what;
    if (closed) {
      EXPECT_EQ(g_process_context.md5_db, nullptr) << what;
      // Until the next pass the lookups go without the database, and say so.
      g_process_context.md5_db_skipped.reset();
      EXPECT_EQ(ask(a).md5, kMd5Abc) << what;
      EXPECT_EQ(g_process_context.md5_db_skipped.get(), 2u) << what;  // the lookup and the store
      fresh_memory();
      kivtest::fake_runtime().reset();
      update_timer_cb(nullptr);
      EXPECT_NE(g_process_context.md5_db, nullptr) << what;
      EXPECT_EQ(md5_raw_num.load(), 1) << what;  // the row that was there
    }
    const answer next = ask(a);
    EXPECT_EQ(next.rc, 0) << what;
    EXPECT_EQ(next.md5, kMd5Abc) << what;
    if (closed) {
      EXPECT_EQ(next.new_file, 0u) << what;  // served by the row
    }
    return true;
  };
  walk_calls("open_calls_code_", "the open never got past its failure point", step);
}

}  // namespace
}  // namespace md5test
