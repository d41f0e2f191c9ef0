// caphost with its MD5 database held by a second process in an exclusive
// transaction, as a backup or an operator's sqlite3 session may hold it
// longer than the plug-in's busy timeout: at start-up and during the run.
// The file is never moved aside, the lookups and stores of that time are
// counted in md5_db_skipped, and once the lock goes the database is used
// again (opened by the periodic pass when the lock kept it from opening).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 90000;
// Under load an event may be lost at a full ring: an image whose event
// shows no effect within this time is started again.
constexpr int kAttemptMs = 10000;
// The periodic pass that opens the database again comes every 30 s.
constexpr int kReopenWaitMs = 120000;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class DbFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::set_env("KIV_LOG_LEVEL", "2");
    std::string failed;
    ASSERT_GT(itest::place_product_files(dir_.bin(), &failed), 1) << failed;
    caphost_ = dir_.bin() + "/caphost";
    name_ = "dbf" + itest::unique_token();
    dir_.write_file("config/cap_process_conf.ini",
                    "[system]\nredo_hash_size=0\n[black_process]\ncnt=0\n[white_process]\ncnt=1\nwhite_process_0=" +
                        name_ + "\n[nofilter_process]\ncnt=0\n[cmdline_process]\ncnt=0\n");
    dir_.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=1\netw_b=0\n");
    db_ = dir_.path("var/data/md5_db.db");
  }

  void TearDown() override {
    if (holder_.handle != 0) {
      std::ofstream{release_file()};
      if (itest::wait_exit(holder_, 10000) == -1) itest::kill(holder_);
    }
    if (host_.handle != 0) itest::kill(host_);
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  std::string release_file() const { return dir_.path("lock" + std::to_string(locks_) + ".release"); }

  // A second process takes the exclusive lock and keeps it until release().
  void hold_lock() {
    ++locks_;
    const std::string held = dir_.path("lock" + std::to_string(locks_) + ".held");
    holder_ = itest::start(itest::self_dir() + "/test_integration", {itest::kHoldDbLock, db_, held, release_file()},
                           dir_.path("holder.out"));
    ASSERT_NE(holder_.handle, 0);
    ASSERT_TRUE(wait_for([&] { return fs::exists(held) || itest::wait_exit(holder_, 0) != -1; }, kWaitMs));
    ASSERT_TRUE(fs::exists(held)) << "the second process could not take the lock";
  }
  void release() {
    std::ofstream{release_file()};
    EXPECT_EQ(itest::wait_exit(holder_, kWaitMs), 0);
    holder_ = itest::child{};
  }

  // The plug-in's log, its rotated files first.
  std::string logs() const {
    std::string text;
    for (int n = 4; n >= 1; --n) text += dir_.read_file("var/log/agent/cap_process.log." + std::to_string(n));
    return text + dir_.read_file("var/log/agent/cap_process.log");
  }
  std::map<std::string, uint64_t> status() { return itest::ctl_status(caphost_, dir_.path("ctl.out"), 30000); }
  uint64_t skipped() {
    auto s = status();
    return s.count("md5_db_skipped") != 0 ? s["md5_db_skipped"] : 0;
  }

  // Waits until `done` holds or the time is up; stops early if the host ended.
  bool wait_for(const std::function<bool()>& done, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (host_.handle != 0 && itest::wait_exit(host_, 0) != -1) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // Starts a white-listed image (a copy of sleep under its own directory,
  // so its path is one the database does not know) until `done` holds;
  // whether it did.
  bool run_image_until(const std::string& path, const std::function<bool()>& done) {
    fs::create_directories(fs::path(path).parent_path());
    if (!fs::exists(path)) fs::copy_file("/bin/sleep", path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      itest::child c = itest::start(path, {"2"}, dir_.path("image.out"));
      if (c.pid != 0) children_.push_back(c.pid);
      if (wait_for(done, kAttemptMs)) return true;
    }
    return false;
  }

  // The row of `path` as the file holds it, read over a connection of the test's own.
  bool has_row(const std::string& path) const {
    sqlite3* conn = nullptr;
    bool found = false;
    if (sqlite3_open_v2(db_.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(conn, 5000);
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(conn, "SELECT 1 FROM PATH_MD5 WHERE PATH = ?", -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        found = sqlite3_step(stmt) == SQLITE_ROW;
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(conn);
    return found;
  }

  kivtest::TempProgramDir dir_;
  std::string caphost_, name_, db_;
  itest::child host_, holder_;
  int locks_ = 0;
  std::vector<pid_t> children_;
};

TEST_F(DbFaults, LockHeldByAnotherProcessAtStartAndDuringTheRunPasses) {
  // The database of an earlier run, with one row.
  fs::create_directories(fs::path(db_).parent_path());
  {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn,
                           "CREATE TABLE PATH_MD5(PATH VARCHAR(1025) PRIMARY KEY NOT NULL, MD5 VARCHAR(33) NOT NULL, "
                           "MTIME INTEGER NOT NULL, CTIME INTEGER NOT NULL);"
                           "INSERT INTO PATH_MD5 VALUES('/seed', '900150983cd24fb0d6963f7d28e17f72', 1, 2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(conn);
  }

  // Locked through the open at start-up.
  ASSERT_NO_FATAL_FAILURE(hold_lock());
  host_ = itest::start(caphost_, {}, dir_.path("caphost.out"));
  ASSERT_NE(host_.handle, 0);
  ASSERT_TRUE(wait_for([&] { return logs().find("MD5_db_create fail, ACTION_NONE, ret: 5") != std::string::npos; },
                       kWaitMs))
      << logs().substr(0, 4000);
  // Start-up is over (the configuration is read after the resources)
  // while the lock still holds.
  ASSERT_TRUE(wait_for([&] { return logs().find("hash size: proc[") != std::string::npos; }, kWaitMs))
      << logs().substr(0, 4000);
  EXPECT_EQ(logs().find("get md5 db size:"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(release());
  EXPECT_FALSE(fs::exists(db_ + ".bak"));
  // The next periodic pass opens the file the lock kept, with its row.
  ASSERT_TRUE(wait_for([&] { return logs().find("get md5 db size:1") != std::string::npos; }, kReopenWaitMs))
      << logs().substr(0, 4000);

  // Locked during the run: a new image's lookup and store are skipped.
  const uint64_t before = skipped();
  ASSERT_NO_FATAL_FAILURE(hold_lock());
  ASSERT_TRUE(run_image_until(dir_.path("images/a/" + name_), [&] { return skipped() > before; }))
      << logs().substr(0, 4000);
  ASSERT_NO_FATAL_FAILURE(release());

  // Once the lock is gone the next image is stored.
  const std::string after = dir_.path("images/b/" + name_);
  EXPECT_TRUE(run_image_until(after, [&] { return has_row(after); })) << logs().substr(0, 4000);
  EXPECT_TRUE(has_row("/seed"));
  EXPECT_FALSE(fs::exists(db_ + ".bak"));
  const std::string said = logs();
  EXPECT_NE(said.find("sqlite error code:5"), std::string::npos);
  EXPECT_EQ(said.find("db damaged!"), std::string::npos);
  EXPECT_EQ(said.find("md5_db_destroy!"), std::string::npos);
  EXPECT_EQ(count_of(said, "get md5 db size:"), 1u) << "opened more than once";
}

}  // namespace
