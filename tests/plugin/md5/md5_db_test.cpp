// The MD5 database on real SQLite files: creation, the row count, bound
// values, repairs of damaged files, the row cap, a file locked by another
// connection and times beyond 2038.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "fake_runtime.h"
#include "md5_fixture.h"
#include "startup/resources.h"

namespace md5test {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS PATH_MD5(PATH VARCHAR(1025) PRIMARY KEY     NOT NULL,MD5           VARCHAR(33)    NOT "
    "NULL,MTIME         INTEGER        NOT NULL,CTIME         INTEGER        NOT NULL);";

using Md5Db = Md5Test;

struct found_row {
  int32_t rc;
  std::string md5;
  uint32_t mtime;
  uint32_t ctime;
};

found_row search(const std::string& path) {
  md5_row row{};
  std::memcpy(row.md5, "x", 2);
  row.mtime = 7;
  row.ctime = 7;
  int32_t rc = md5_db_search(path.data(), static_cast<uint32_t>(path.size()), &row);
  return {rc, row.md5, row.mtime, row.ctime};
}

void insert(const std::string& path, const char* md5, uint32_t mtime, uint32_t ctime) {
  md5_row row{};
  std::memcpy(row.md5, md5, strnlen(md5, 32));
  row.mtime = mtime;
  row.ctime = ctime;
  md5_db_insert(path.data(), static_cast<uint32_t>(path.size()), row);
}

TEST_F(Md5Db, FirstStartCreatesAnEmptyDatabase) {
  ASSERT_FALSE(std::filesystem::exists(db_path()));
  kivtest::LogCapture log;
  md5_raw_num.store(9);
  open_db();
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  EXPECT_EQ(md5_raw_num.load(), 0);
  EXPECT_TRUE(log.contains("get md5 db size:0"));
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(MD5_db_create(nullptr, true), -1);
}

TEST_F(Md5Db, FileThatCannotBeOpenedIsMovedAside) {
  std::filesystem::create_directories(db_path());  // a directory where the file should be
  kivtest::LogCapture log;
  EXPECT_NE(MD5_db_create(&g_process_context.md5_db, true), 0);
  EXPECT_EQ(g_process_context.md5_db, nullptr);
  EXPECT_TRUE(log.contains("open db failed,path=" + db_path()));
  EXPECT_TRUE(std::filesystem::is_directory(backup_path()));
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

// A program directory so deep that the database path does not fit its
// buffer: no database at all rather than one under a cut or empty name.
TEST_F(Md5Db, PathThatDoesNotFitIsNotOpened) {
  const std::string deep = dir.path(std::string(250, 'd') + "/bin");
  kivtest::set_env("KIV_PROGRAM_DIR", deep.c_str());
  kivtest::LogCapture log;
  EXPECT_EQ(MD5_db_create(&g_process_context.md5_db, true), SQLITE_CANTOPEN);
  kivtest::set_env("KIV_PROGRAM_DIR", dir.bin().c_str());
  EXPECT_EQ(g_process_context.md5_db, nullptr);
  EXPECT_TRUE(log.contains("open db failed,path=@/../var/data/md5_db.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path(std::string(250, 'd'))));
}

TEST_F(Md5Db, RowCountAtStartAndAfterEveryStore) {
  std::filesystem::create_directories(std::filesystem::path(db_path()).parent_path());
  std::string sql = std::string(kCreateTable);
  for (int i = 0; i < 5; ++i) {
    sql += "INSERT INTO PATH_MD5 VALUES('/p" + std::to_string(i) + "', '" + kMd5Abc + "', 1, 2);";
  }
  run_sql(db_path(), sql);
  kivtest::LogCapture log;
  open_db();
  EXPECT_EQ(md5_raw_num.load(), 5);
  EXPECT_TRUE(log.contains("get md5 db size:5"));

  insert("/new", kMd5Abc, 1, 2);
  EXPECT_EQ(md5_raw_num.load(), 6);
  insert("/p0", kMd5Fox, 3, 4);  // replaces: counted all the same
  EXPECT_EQ(md5_raw_num.load(), 7);
  EXPECT_EQ(row_count(), 6);
  found_row r = search("/p0");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.md5, kMd5Fox);
  EXPECT_EQ(r.mtime, 3u);
  EXPECT_EQ(r.ctime, 4u);
  EXPECT_TRUE(log.contains("insert /p0 into db!"));
}

TEST_F(Md5Db, StatementsShowPlaceholdersAndValuesStayValues) {
  open_db();
  const std::string hostile = "/x/it's'); DROP TABLE PATH_MD5;--";
  kivtest::LogCapture log;
  insert(hostile, kMd5Abc, 10, 20);
  found_row r = search(hostile);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.md5, kMd5Abc);
  EXPECT_EQ(row_count(), 1);
  EXPECT_EQ(search("/x/it").rc, -1);
  EXPECT_TRUE(log.contains("not found in db!"));
  bool saw_insert = false;
  bool saw_select = false;
  for (const std::string& m : log.messages()) {
    if (m.rfind("sql", 0) != 0) continue;
    EXPECT_EQ(m.find("DROP TABLE"), std::string::npos) << m;  // no value spliced into the text
    if (m.rfind("sql: ", 0) == 0) saw_insert = m.find('?') != std::string::npos;
    if (m.rfind("sql sentence ", 0) == 0) saw_select = m.find('?') != std::string::npos;
  }
  EXPECT_TRUE(saw_insert);
  EXPECT_TRUE(saw_select);
}

// The connection's statements: each at most once, none left running.
std::set<sqlite3_stmt*> open_statements(sqlite3* db) {
  std::set<sqlite3_stmt*> out;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    EXPECT_EQ(sqlite3_stmt_busy(s), 0) << sqlite3_sql(s);
    out.insert(s);
  }
  return out;
}

TEST_F(Md5Db, StatementsArePreparedOncePerConnectionAndReset) {
  open_db();
  EXPECT_TRUE(open_statements(g_process_context.md5_db).empty());  // set-up statements are gone
  insert("/p", kMd5Abc, 1, 2);
  EXPECT_EQ(search("/p").rc, 0);
  std::set<sqlite3_stmt*> first = open_statements(g_process_context.md5_db);
  EXPECT_EQ(first.size(), 2u);
  for (int i = 0; i < 5; ++i) {
    insert("/p" + std::to_string(i), kMd5Abc, 1, 2);
    EXPECT_EQ(search("/p" + std::to_string(i)).rc, 0);
    EXPECT_EQ(search("/none").rc, -1);
  }
  EXPECT_EQ(open_statements(g_process_context.md5_db), first);
}

TEST_F(Md5Db, PathWithQuoteThroughTheExport) {
  open_db();
  std::string path = file("it's here.bin", "abc");
  ASSERT_EQ(ask(path).new_file, 1u);
  EXPECT_EQ(read_row(path).md5, kMd5Abc);
  fresh_memory();
  answer a = ask(path);
  EXPECT_EQ(a.md5, kMd5Abc);
  EXPECT_EQ(a.new_file, 0u);  // served by the row
}

TEST_F(Md5Db, FileThatIsNotADatabaseIsMovedAside) {
  const std::string junk(4096, 'j');
  dir.write_file("var/data/md5_db.db", junk);
  kivtest::LogCapture log;
  EXPECT_EQ(MD5_db_create(&g_process_context.md5_db, true), 0);
  EXPECT_TRUE(log.contains("db damaged!"));
  ASSERT_NE(g_process_context.md5_db, nullptr);
  EXPECT_EQ(dir.read_file("var/data/md5_db.db.bak"), junk);
  EXPECT_EQ(row_count(), 0);
  insert("/p", kMd5Abc, 1, 2);
  EXPECT_EQ(search("/p").md5, kMd5Abc);
}

TEST_F(Md5Db, TableMissingAColumnIsRepairedAtTheFirstLookup) {
  std::filesystem::create_directories(std::filesystem::path(db_path()).parent_path());
  run_sql(db_path(),
          "CREATE TABLE PATH_MD5(PATH VARCHAR(1025) PRIMARY KEY NOT NULL, MD5 VARCHAR(33) NOT NULL, MTIME INTEGER "
          "NOT NULL);");
  open_db();
  kivtest::LogCapture log;
  EXPECT_EQ(search("/p").rc, -1);
  EXPECT_TRUE(log.contains("no such column"));
  EXPECT_TRUE(log.contains("db damaged!"));
  EXPECT_TRUE(std::filesystem::exists(backup_path()));
  ASSERT_NE(g_process_context.md5_db, nullptr);
  insert("/p", kMd5Abc, 1, 2);  // the new file has the full table
  found_row r = search("/p");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.ctime, 2u);
}

// A file SQLite opens and reads without complaint while its table and the
// table's index disagree answers a lookup with another row (found by the
// fuzzer from a damaged copy of a real database): the whole file is checked
// once at start, and a failed check is damage like any other.
TEST_F(Md5Db, DamageSqliteDoesNotReportIsFoundAtStart) {
  open_db();
  insert("/bin/aaaa", kMd5Abc, 1, 2);
  insert("/bin/bbbb", kMd5Fox, 3, 4);
  md5_db_destroy(&g_process_context.md5_db);
  // The table's page comes before its index's: rename the row there only.
  std::string bytes = dir.read_file("var/data/md5_db.db");
  const size_t at = bytes.find("/bin/aaaa");
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(bytes.find("/bin/aaaa", at + 1), std::string::npos);  // the index still has it
  bytes.replace(at, 9, "/bin/zzzz");
  dir.write_file("var/data/md5_db.db", bytes);

  kivtest::LogCapture log;
  EXPECT_EQ(MD5_db_create(&g_process_context.md5_db, true), 0);
  EXPECT_TRUE(log.contains("integrity check: "));
  EXPECT_TRUE(log.contains("db damaged!"));
  EXPECT_EQ(dir.read_file("var/data/md5_db.db.bak"), bytes);
  ASSERT_NE(g_process_context.md5_db, nullptr);
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(search("/bin/aaaa").rc, -1);
  insert("/bin/aaaa", kMd5Fox, 5, 6);
  EXPECT_EQ(search("/bin/aaaa").md5, kMd5Fox);
}

// A database whose table went missing (SQLite says "no such table: ...")
// is replaced like a damaged one, not closed for the run.
TEST_F(Md5Db, MissingTableIsRepaired) {
  open_db();
  insert("/p", kMd5Abc, 1, 2);
  run_sql(db_path(), "DROP TABLE PATH_MD5;");
  kivtest::LogCapture log;
  EXPECT_EQ(search("/p").rc, -1);
  EXPECT_TRUE(log.contains("no such table"));
  EXPECT_TRUE(log.contains("db damaged!"));
  EXPECT_FALSE(log.contains("sqlite error code:"));
  EXPECT_TRUE(std::filesystem::exists(backup_path()));
  ASSERT_NE(g_process_context.md5_db, nullptr);
  insert("/q", kMd5Abc, 3, 4);
  EXPECT_EQ(search("/q").rc, 0);
}

// Another process holding the database locked for a moment at start-up is
// waited for: the plug-in keeps its database.
TEST_F(Md5Db, LockHeldBrieflyAtStartIsWaitedFor) {
  open_db();
  md5_db_destroy(&g_process_context.md5_db);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread holder([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  });
  kivtest::LogCapture log;
  int32_t rc = MD5_db_create(&g_process_context.md5_db, true);
  holder.join();
  sqlite3_close(other);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(g_process_context.md5_db, nullptr);
  EXPECT_TRUE(log.contains("get md5 db size:0"));
}

// SQLite takes UTF-8 names: a program directory with non-ASCII letters in
// the system's own encoding still has its database, under the right name.
TEST_F(Md5Db, ProgramDirectoryWithNonAsciiLettersHasItsDatabase) {
  const std::string name = non_ascii_name();
  if (name.empty()) GTEST_SKIP() << "the code page holds no such letters";
  const std::string root = dir.path(name);
  const std::string bin = dir.path(name + "/bin");
  kivtest::set_env("KIV_PROGRAM_DIR", bin.c_str());
  kivtest::LogCapture log;
  EXPECT_EQ(MD5_db_create(&g_process_context.md5_db, true), 0);
  kivtest::set_env("KIV_PROGRAM_DIR", dir.bin().c_str());
  EXPECT_NE(g_process_context.md5_db, nullptr);
  const std::string db = dir.path(name + "/var/data/md5_db.db");
  EXPECT_TRUE(narrow_path_exists(db)) << db;
  EXPECT_TRUE(log.contains("get md5 db size:0"));
  insert("/p", kMd5Abc, 1, 2);
  EXPECT_EQ(search("/p").rc, 0);
}

// A backup name that does not fit its buffer is said; the database itself
// still opens, and a repair leaves the damaged file where it is.
TEST_F(Md5Db, BackupNameThatDoesNotFitIsReported) {
  const std::string tail = "/var/data/md5_db.db";
  // The database path takes 259 bytes, its backup name 263.
  const std::string base = dir.root() + "/";
  ASSERT_LT(base.size() + tail.size(), 259u);
  const std::string pad(259 - tail.size() - base.size(), 'p');
  const std::string deep = dir.path(pad + "/bin");
  kivtest::set_env("KIV_PROGRAM_DIR", deep.c_str());
  kivtest::LogCapture log;
  EXPECT_EQ(MD5_db_create(&g_process_context.md5_db, true), 0);
  EXPECT_TRUE(log.contains("backup path does not fit, path=@/../var/data/md5_db.db.bak"));
  ASSERT_NE(g_process_context.md5_db, nullptr);
  EXPECT_EQ(md5_db_check_error(&g_process_context.md5_db, SQLITE_CORRUPT), 0);
  kivtest::set_env("KIV_PROGRAM_DIR", dir.bin().c_str());
  EXPECT_TRUE(log.contains("no backup path, "));
}

TEST_F(Md5Db, SecondDamageKeepsTheEarlierBackup) {
  const std::string junk(4096, 'j');
  dir.write_file("var/data/md5_db.db", junk);
  dir.write_file("var/data/md5_db.db.bak", "earlier backup");
  kivtest::LogCapture log;
  EXPECT_EQ(MD5_db_create(&g_process_context.md5_db, true), SQLITE_NOTADB);
  EXPECT_EQ(g_process_context.md5_db, nullptr);
  EXPECT_EQ(log.count("db damaged!"), 1u);  // the reopen handles no errors
  EXPECT_TRUE(log.contains("md5_db_destroy!"));
  EXPECT_EQ(dir.read_file("var/data/md5_db.db.bak"), "earlier backup");
  EXPECT_EQ(dir.read_file("var/data/md5_db.db"), junk);

  // Closed for the run: the cache works alone.
  std::string path = file("a.bin", "abc");
  log.clear();
  EXPECT_EQ(ask(path).md5, kMd5Abc);
  EXPECT_TRUE(log.contains("param illegal!"));
}

TEST_F(Md5Db, RowCapStopsStores) {
  open_db();
  md5_raw_num.store(102400);
  kivtest::LogCapture log;
  // Every store of a full database says so: at most once a second.
  for (int i = 0; i < 1000; ++i) insert(i % 2 == 0 ? "/p" : "/q", kMd5Abc, 1, 2);
  EXPECT_EQ(log.count("md5 data reach the maxsize:102400"), 1u);
  EXPECT_EQ(row_count(), 0);
  advance_sec(1);
  insert("/p", kMd5Abc, 1, 2);
  EXPECT_TRUE(log.contains("(999 like this left out) md5 data reach the maxsize:102400"));
  md5_raw_num.store(102399);
  insert("/p", kMd5Abc, 1, 2);
  EXPECT_EQ(row_count(), 1);
  EXPECT_EQ(md5_raw_num.load(), 102400);
}

// A connection of its own holding the database in an exclusive
// transaction, as a backup or an operator's sqlite3 session may: every
// reader and writer of the file waits for it.
struct exclusive_lock {
  explicit exclusive_lock(const std::string& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(conn, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void release() {
    if (conn == nullptr) return;
    EXPECT_EQ(sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(conn);
    conn = nullptr;
  }
  ~exclusive_lock() { release(); }
  sqlite3* conn = nullptr;
};

// A lock held longer than the busy timeout while the plug-in runs: the
// lookup and the store at hand are skipped and counted, the file and the
// connection stay, and once the lock goes the database serves and stores
// again.
TEST_F(Md5Db, LockHeldDuringTheRunSkipsCallsUntilItGoes) {
  open_db();
  const std::string a = file("a.bin", "abc");
  const std::string b = file("b.bin", "The quick brown fox jumps over the lazy dog");
  exclusive_lock lock(db_path());
  kivtest::LogCapture log;
  const answer first = ask(a);
  EXPECT_EQ(first.md5, kMd5Abc);
  EXPECT_EQ(first.new_file, 1u);
  EXPECT_TRUE(log.contains("zErrMsg = database is locked"));
  EXPECT_TRUE(log.contains("sqlite error code:5"));
  EXPECT_FALSE(log.contains("md5_db_destroy!"));
  EXPECT_EQ(g_process_context.md5_db_skipped.get(), 2u);  // the lookup and the store
  EXPECT_NE(g_process_context.md5_db, nullptr);
  lock.release();

  EXPECT_EQ(ask(b).md5, kMd5Fox);
  EXPECT_TRUE(read_row(b).found);
  EXPECT_FALSE(read_row(a).found);  // the store made under the lock is not made again
  fresh_memory();
  EXPECT_EQ(ask(b).new_file, 0u);  // served by its row
  EXPECT_EQ(g_process_context.md5_db_skipped.get(), 2u);
  EXPECT_FALSE(std::filesystem::exists(backup_path()));
}

// A lock held through the open at start-up: the file is kept with its
// rows, lookups go without it (counted), and the periodic pass after the
// lock went opens it.
TEST_F(Md5Db, LockHeldAtStartUpKeepsTheFileForTheNextPass) {
  open_db();
  insert("/p", kMd5Abc, 1, 2);
  md5_db_destroy(&g_process_context.md5_db);
  const std::string a = file("a.bin", "abc");
  kivtest::fake_runtime().reset();
  exclusive_lock lock(db_path());
  kivtest::LogCapture log;
  EXPECT_EQ(MD5_db_create(&g_process_context.md5_db, true), SQLITE_BUSY);
  EXPECT_EQ(g_process_context.md5_db, nullptr);
  EXPECT_TRUE(log.contains("sqlite error code:5"));
  EXPECT_FALSE(log.contains("db damaged!"));
  EXPECT_EQ(ask(a).md5, kMd5Abc);
  EXPECT_EQ(g_process_context.md5_db_skipped.get(), 2u);
  update_timer_cb(nullptr);  // still locked: tried and given up again
  EXPECT_EQ(g_process_context.md5_db, nullptr);
  lock.release();
  EXPECT_FALSE(std::filesystem::exists(backup_path()));

  log.clear();
  update_timer_cb(nullptr);
  ASSERT_NE(g_process_context.md5_db, nullptr);
  EXPECT_TRUE(log.contains("get md5 db size:1"));
  EXPECT_EQ(search("/p").md5, kMd5Abc);
  fresh_memory();
  EXPECT_EQ(ask(a).new_file, 1u);
  EXPECT_TRUE(read_row(a).found);
  // Open: the next passes leave it as it is.
  sqlite3* open = g_process_context.md5_db;
  update_timer_cb(nullptr);
  EXPECT_EQ(g_process_context.md5_db, open);
}

TEST_F(Md5Db, TimesAfter2038ReadBackUnchanged) {
  open_db();
  insert("/p", kMd5Abc, 2147483648u, 4294967295u);
  found_row r = search("/p");
  EXPECT_EQ(r.mtime, 2147483648u);
  EXPECT_EQ(r.ctime, 4294967295u);
  EXPECT_EQ(read_row("/p").ctime, 4294967295);  // stored unsigned

  // Through the export: a file dated 2065 is served from its row after a restart.
  std::string path = file("late.bin", "abc", 3000000000ll);
  ASSERT_EQ(ask(path).new_file, 1u);
  EXPECT_EQ(read_row(path).mtime, 3000000000ll);
  fresh_memory();
  answer a = ask(path);
  EXPECT_EQ(a.md5, kMd5Abc);
  EXPECT_EQ(a.new_file, 0u);
}

TEST_F(Md5Db, ClosedDatabaseRefusesCalls) {
  kivtest::LogCapture log;
  EXPECT_EQ(search("/p").rc, -1);
  insert("/p", kMd5Abc, 1, 2);
  EXPECT_EQ(log.count("param illegal!"), 2u);
  // Every lookup of a closed database says so: at most once a second.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(search("/p").rc, -1);
    insert("/p", kMd5Abc, 1, 2);
  }
  EXPECT_EQ(log.count("param illegal!"), 2u);
  advance_sec(1);
  EXPECT_EQ(search("/p").rc, -1);
  EXPECT_TRUE(log.contains("(1000 like this left out) param illegal!"));
  md5_db_destroy(&g_process_context.md5_db);
  EXPECT_TRUE(log.contains("md5_db_destroy!"));
}

}  // namespace
}  // namespace md5test
