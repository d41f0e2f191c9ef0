// caphost killed with SIGKILL over and over while it hashes new images into
// its database and spools their messages, and started again each time:
// after each kill the database passes SQLite's integrity check and holds a
// row for every image whose message was spooled, the spool holds only whole
// JSON lines (a torn tail is cut by the next write), and each restart
// answers a status request, opens the rows it left and serves a lookup of a
// stored image from them rather than hashing it again.
//
// Four program directories ("lanes") run side by side, five kills each, so
// the twenty starts' waits for the subscription overlap. Each lane has its
// own thread; what it finds is checked on the test's thread.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"
#include "reference_md5.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int kLanes = 4;
constexpr int kKillsPerLane = 5;
constexpr int kNewImagesPerRound = 32;
constexpr int kHitsPerRound = 3;
constexpr int kWaitMs = 30000;  // for any one thing the host should say

using itest::file_content;

// A child started with the given program directory in its environment (the
// lanes share one process environment, so none can rely on it).
pid_t spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& output,
            const std::string& program_dir) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("KIV_PROGRAM_DIR=", 0) != 0 && std::string(*e).rfind("KIV_LOG_LEVEL=", 0) != 0) {
      env_text.emplace_back(*e);
    }
  }
  env_text.push_back("KIV_PROGRAM_DIR=" + program_dir);
  env_text.push_back("KIV_LOG_LEVEL=2");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status once the child ended within `timeout_ms`, else -1.
int wait_child(pid_t pid, int timeout_ms) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || clock_type::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct db_row {
  std::string md5;
  int64_t rowid = 0;
};

// What a copy of the database (and its journal, which SQLite rolls back on
// open, as the plug-in's next start does) holds.
struct db_state {
  std::string problem;  // empty when the file opened and passed the check
  std::string integrity;
  bool hot_journal = false;
  int64_t rows = 0;
  int64_t max_rowid = 0;
  std::map<std::string, db_row> by_path;
};

db_state read_database(const std::string& db, const std::string& scratch) {
  db_state s;
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch);
  const std::string copy = scratch + "/md5_db.db";
  if (!fs::exists(db)) {
    s.problem = "no database file";
    return s;
  }
  fs::copy_file(db, copy);
  if (fs::exists(db + "-journal") && fs::file_size(db + "-journal") > 0) {
    s.hot_journal = true;
    fs::copy_file(db + "-journal", copy + "-journal");
  }
  sqlite3* handle = nullptr;
  if (sqlite3_open(copy.c_str(), &handle) != SQLITE_OK) {
    s.problem = std::string("open: ") + sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return s;
  }
  auto query = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      row(stmt);
      rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE && s.problem.empty()) s.problem = std::string(sql) + ": " + sqlite3_errmsg(handle);
    sqlite3_finalize(stmt);
  };
  query("PRAGMA integrity_check", [&](sqlite3_stmt* st) {
    s.integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  });
  query("SELECT rowid, PATH, MD5 FROM PATH_MD5", [&](sqlite3_stmt* st) {
    db_row r;
    r.rowid = sqlite3_column_int64(st, 0);
    r.md5 = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    s.by_path[reinterpret_cast<const char*>(sqlite3_column_text(st, 1))] = r;
    s.max_rowid = std::max(s.max_rowid, r.rowid);
    ++s.rows;
  });
  sqlite3_close(handle);
  if (s.problem.empty() && s.integrity != "ok") s.problem = "integrity_check: " + s.integrity;
  return s;
}

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

struct spool_state {
  size_t lines = 0;
  size_t bad_lines = 0;
  std::string first_bad;
  bool torn_tail = false;
  std::map<std::string, std::string> md5_by_path;  // process_path -> process_md5 of its last message
  std::map<std::string, int> messages_by_path;
};

// Every newline-ended line must be one message: an object whose "message"
// is itself a JSON object. A last line without its newline is a torn tail.
spool_state read_spool(const std::string& path) {
  spool_state s;
  const std::string text = file_content(path);
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    ++s.lines;
    const std::string line = text.substr(at, nl - at);
    json_ptr outer(cJSON_Parse(line.c_str()), cJSON_Delete);
    const cJSON* m = outer ? cJSON_GetObjectItemCaseSensitive(outer.get(), "message") : nullptr;
    json_ptr inner(cJSON_IsString(m) ? cJSON_Parse(m->valuestring) : nullptr, cJSON_Delete);
    const cJSON* p = inner ? cJSON_GetObjectItemCaseSensitive(inner.get(), "process_path") : nullptr;
    const cJSON* d = inner ? cJSON_GetObjectItemCaseSensitive(inner.get(), "process_md5") : nullptr;
    if (!cJSON_IsString(p) || !cJSON_IsString(d)) {
      if (s.bad_lines++ == 0) s.first_bad = line.substr(0, 300);
      continue;
    }
    s.md5_by_path[p->valuestring] = d->valuestring;
    ++s.messages_by_path[p->valuestring];
  }
  s.torn_tail = at < text.size();
  return s;
}

// The status lines of the host serving `bin`, once it answered with 0.
bool status_answered(const std::string& caphost, const std::string& bin, const std::string& out) {
  std::error_code ec;
  fs::remove(out, ec);
  const pid_t pid = spawn(caphost, {"ctl", "status"}, out, bin);
  if (pid == 0) return false;
  const int code = wait_child(pid, kWaitMs);
  if (code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return code == 0 && file_content(out).find("md5_raw_num: ") != std::string::npos;
}

struct image {
  std::string path;
  std::string md5;
};

struct lane_report {
  std::vector<std::string> failures;
  int kills = 0;
  int starts = 0;
  int hits = 0;
  int hot_journals = 0;
  int torn_tails = 0;
  size_t spool_lines = 0;
  int64_t rows = 0;
  size_t images_stored = 0;
};

class lane {
 public:
  lane(int index, const std::string& token, uint32_t seed) : index_(index), random_(seed) {
    std::string failed;
    if (itest::place_product_files(dir_.bin(), &failed) <= 1) report_.failures.push_back("cannot place " + failed);
    caphost_ = dir_.bin() + "/caphost";
    name_ = "ck" + token + std::to_string(index);
    // Only the test's images pass the white list: every image on the host
    // is still hashed and stored, but the spool holds the test's messages.
    dir_.write_file("config/cap_process_conf.ini",
                    "[system]\nredo_hash_size=0\n[black_process]\ncnt=0\n[white_process]\ncnt=1\nwhite_process_0=" +
                        name_ + "\n[nofilter_process]\ncnt=0\n[cmdline_process]\ncnt=0\n");
    dir_.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=1\netw_b=0\n");
    sleeper_ = file_content("/bin/sleep");
  }

  ~lane() {
    if (host_ != 0) end_host();
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }

  void run() {
    for (int round = 0; round <= kKillsPerLane; ++round) {
      if (!this->round(round, round == kKillsPerLane)) return;
    }
  }

  const lane_report& report() const { return report_; }

 private:
  void fail(const std::string& what) {
    report_.failures.push_back("lane " + std::to_string(index_) + ", start " + std::to_string(report_.starts) +
                               ": " + what);
  }

  std::string spool_path() const { return dir_.path("var/spool/upload2mgr.jsonl"); }
  std::string log_path() const { return dir_.path("var/log/agent/cap_process.log"); }

  // A new executable: the sleeper with bytes of its own appended, so each
  // has an MD5 of its own, all under the one white-listed name.
  image make_image() {
    const std::string folder = dir_.path("images/" + std::to_string(images_made_++));
    fs::create_directories(folder);
    image im{folder + "/" + name_, ""};
    const std::string content = sleeper_ + "\n" + name_ + " image " + std::to_string(images_made_) + "\n";
    std::ofstream(im.path, std::ios::binary) << content;
    fs::permissions(im.path, fs::perms::owner_all);
    im.md5 = kivtest::reference_md5(content);
    return im;
  }

  void run_image(const image& im) {
    // sleep adds its arguments up; the zeros make a long command line.
    std::vector<std::string> args = {"2"};
    for (int i = 0; i < 300; ++i) args.emplace_back("0");
    const pid_t p = spawn(im.path, args, "/dev/null", dir_.bin());
    if (p != 0) children_.push_back(p);
  }

  bool wait_for(const std::function<bool()>& done, int timeout_ms, int poll_ms = 50) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (clock_type::now() >= deadline || wait_child(host_, 0) != -1) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return true;
  }

  size_t spool_line_count() const {
    const std::string text = file_content(spool_path());
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  void end_host() {
    kill(host_, SIGKILL);
    waitpid(host_, nullptr, 0);
    host_ = 0;
  }

  // One start: status, the rows it opens, capture, lookups of stored images
  // served from the database, then a batch of new images and a kill in its
  // midst (or, last, a clean stop). False when the lane cannot go on.
  bool round(int number, bool last) {
    // Made before the start: an MD5 stored within the second of its file's
    // last change is hashed again when next used, and the start's wait for
    // capture puts the seconds between them.
    std::vector<image> batch;
    for (int i = 0; i < kNewImagesPerRound; ++i) batch.push_back(make_image());
    const std::string out = dir_.path("caphost_" + std::to_string(number) + ".out");
    itest::log_follower log(log_path());
    log.next();  // what earlier starts wrote
    host_ = spawn(caphost_, {}, out, dir_.bin());
    if (host_ == 0) {
      fail("caphost did not start");
      return false;
    }
    ++report_.starts;
    const std::string status_out = dir_.path("status.out");
    if (!wait_for([&] { return status_answered(caphost_, dir_.bin(), status_out); }, kWaitMs)) {
      fail("no status answer: " + file_content(out));
      return false;
    }
    // The plug-in opens what the last kill left: the count it reads is the
    // one the test read from a copy after that kill.
    std::string opened;
    if (!wait_for(
            [&] {
              opened += log.next();
              return opened.find("get md5 db size:") != std::string::npos;
            },
            kWaitMs)) {
      fail("the database was not opened: " + opened.substr(0, 2000));
      return false;
    }
    const size_t at = opened.find("get md5 db size:") + 16;
    const int64_t rows_opened = std::atoll(opened.c_str() + at);
    if (opened.find("db damaged!") == std::string::npos && rows_opened != rows_before_) {
      fail("the plug-in opened " + std::to_string(rows_opened) + " rows, the file held " + std::to_string(rows_before_));
    }
    if (!wait_for([&] { return file_content(out).find("caphost: capturing\n") != std::string::npos; }, kWaitMs)) {
      fail("no capture: " + file_content(out));
      return false;
    }

    // Stored images, looked up again: the message carries the stored MD5 and
    // the row is not written again (a new row would have a new rowid).
    std::vector<std::pair<image, int64_t>> hits;
    for (const image& im : stored_) {
      if (hits.size() == kHitsPerRound) break;
      const auto row = db_.by_path.find(im.path);
      if (row != db_.by_path.end() && row->second.rowid != db_.max_rowid) hits.emplace_back(im, row->second.rowid);
    }
    if (number > 0 && hits.empty()) fail("no stored image to look up");
    const spool_state before_hits = read_spool(spool_path());
    auto reported_again = [&](const std::string& path, const spool_state& now) {
      const auto was = before_hits.messages_by_path.find(path);
      const auto is = now.messages_by_path.find(path);
      return is != now.messages_by_path.end() && (was == before_hits.messages_by_path.end() || is->second > was->second);
    };
    // On a busy machine an event may be dropped at a full ring: an image
    // not reported within a few seconds is started again.
    const auto hits_deadline = clock_type::now() + std::chrono::milliseconds(kWaitMs);
    bool all_reported = hits.empty();
    while (!all_reported && clock_type::now() < hits_deadline && wait_child(host_, 0) == -1) {
      const spool_state now = read_spool(spool_path());
      for (const auto& hit : hits) {
        if (!reported_again(hit.first.path, now)) run_image(hit.first);
      }
      all_reported = wait_for(
          [&] {
            const spool_state s = read_spool(spool_path());
            for (const auto& hit : hits) {
              if (!reported_again(hit.first.path, s)) return false;
            }
            return true;
          },
          5000);
    }
    if (!all_reported) fail("a stored image looked up again was not reported");
    const spool_state after_hits = read_spool(spool_path());
    hits_.clear();
    for (const auto& hit : hits) {
      if (!reported_again(hit.first.path, after_hits)) continue;
      const std::string& md5 = after_hits.md5_by_path.at(hit.first.path);
      if (md5 != hit.first.md5) fail("stored image " + hit.first.path + " reported with " + md5 + ", not " + hit.first.md5);
      hits_.push_back(hit);
    }

    const size_t lines_before = spool_line_count();
    for (const image& im : batch) run_image(im);
    if (last) {
      // Every image of the last batch reported, then an orderly stop.
      wait_for([&] { return spool_line_count() >= lines_before + batch.size(); }, kWaitMs);
      kill(host_, SIGTERM);
      if (wait_child(host_, kWaitMs) != 0) fail("no clean stop after the last start");
      host_ = 0;
    } else {
      // In the midst of the batch: after a random number of its messages,
      // enough of them that the next start has stored images to look up.
      std::uniform_int_distribution<size_t> after(kHitsPerRound + 1, batch.size() - 1);
      const size_t k = after(random_);
      wait_for([&] { return spool_line_count() >= lines_before + k; }, kWaitMs, 1);
      end_host();
      ++report_.kills;
    }
    check_after(batch);
    return report_.failures.empty();
  }

  // The files as the kill (or the stop) left them.
  void check_after(const std::vector<image>& batch) {
    const spool_state spool = read_spool(spool_path());
    report_.spool_lines = spool.lines;
    if (spool.torn_tail) ++report_.torn_tails;
    if (spool.bad_lines != 0) {
      fail(std::to_string(spool.bad_lines) + " corrupted spool lines, the first: " + spool.first_bad);
    }
    db_ = read_database(dir_.path("var/data/md5_db.db"), dir_.path("check"));
    if (db_.hot_journal) ++report_.hot_journals;
    if (!db_.problem.empty()) {
      fail("database: " + db_.problem);
      return;
    }
    rows_before_ = db_.rows;
    report_.rows = db_.rows;
    // Stored before it was uploaded: every spooled image has its row.
    for (const image& im : batch) {
      const auto row = db_.by_path.find(im.path);
      if (row != db_.by_path.end()) {
        if (row->second.md5 != im.md5) fail(im.path + " stored with " + row->second.md5 + ", not " + im.md5);
        stored_.push_back(im);
      } else if (spool.md5_by_path.count(im.path) != 0) {
        fail(im.path + " was spooled but has no row");
      }
    }
    for (const auto& [im, rowid] : hits_) {
      const auto row = db_.by_path.find(im.path);
      if (row == db_.by_path.end()) {
        fail("stored image " + im.path + " lost its row");
      } else if (row->second.rowid != rowid) {
        fail("stored image " + im.path + " was hashed and stored again: not served from the database");
      } else {
        ++report_.hits;
      }
    }
    report_.images_stored = stored_.size();
    // The last batch may be cut off by the kill at any point; earlier
    // stored images are looked up first, newer ones later.
    std::shuffle(stored_.begin(), stored_.end(), random_);
  }

  int index_;
  std::mt19937 random_;
  kivtest::TempProgramDir dir_;
  std::string caphost_, name_, sleeper_;
  pid_t host_ = 0;
  std::vector<pid_t> children_;
  int images_made_ = 0;
  std::vector<image> stored_;
  db_state db_;
  int64_t rows_before_ = 0;
  std::vector<std::pair<image, int64_t>> hits_;
  lane_report report_;
};

TEST(CrashSafety, KilledTwentyTimesWhileStoringAndSpoolingNothingIsCorruptOrLost) {
  if (geteuid() != 0) GTEST_SKIP() << "the process connector needs root: without it no image is captured";
  const auto started = clock_type::now();
  const std::string token = itest::unique_token();
  const uint32_t seed = std::random_device{}();
  std::printf("crash test seed %u: %d kills of caphost in %d lanes side by side, each while it stores and spools; "
              "after each kill it waits for the restarted host to answer and serve stored MD5s (a minute or more)\n",
              seed, kLanes * kKillsPerLane, kLanes);
  // Made on this thread: each program directory sets the environment.
  std::vector<std::unique_ptr<lane>> lanes;
  for (int i = 0; i < kLanes; ++i) lanes.push_back(std::make_unique<lane>(i, token, seed + static_cast<uint32_t>(i)));
  std::vector<std::thread> threads;
  for (auto& l : lanes) threads.emplace_back([&l] { l->run(); });
  for (auto& t : threads) t.join();

  lane_report total;
  for (const auto& l : lanes) {
    const lane_report& r = l->report();
    for (const std::string& f : r.failures) ADD_FAILURE() << f;
    total.kills += r.kills;
    total.starts += r.starts;
    total.hits += r.hits;
    total.hot_journals += r.hot_journals;
    total.torn_tails += r.torn_tails;
    total.spool_lines += r.spool_lines;
    total.rows += r.rows;
    total.images_stored += r.images_stored;
  }
  const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
  std::printf(
      "crash test: %d kills, %d starts, %d lookups served from the database, %zu spool lines checked, "
      "%d torn tails after a kill, %d hot journals after a kill, %zu test images stored, %lld rows in the "
      "databases, %.1f s\n",
      total.kills, total.starts, total.hits, total.spool_lines, total.torn_tails, total.hot_journals,
      total.images_stored, static_cast<long long>(total.rows), seconds);
  EXPECT_EQ(total.kills, kLanes * kKillsPerLane);
  EXPECT_EQ(total.starts, kLanes * (kKillsPerLane + 1));
  EXPECT_EQ(total.hits, kLanes * kKillsPerLane * kHitsPerRound);
}

}  // namespace
