// The files caphost, the plug-in and the stand-ins make in the program
// directory, as someone else on the machine meets them: none is writable by
// others even under an open umask, a link planted at any name they write is
// never followed (the link is replaced, or the write refused and said so),
// selftest's scratch directory is its own, and another user cannot talk to
// the IPC endpoint.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 60000;

using itest::file_content;

class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failed;
    ASSERT_GT(itest::place_product_files(dir_.bin(), &failed), 1) << failed;
    caphost_ = dir_.bin() + "/caphost";
    name_ = "hf" + itest::unique_token();
    dir_.write_file("config/cap_process_conf.ini",
                    "[system]\nredo_hash_size=0\n[black_process]\ncnt=0\n[white_process]\ncnt=1\nwhite_process_0=" +
                        name_ + "\n[nofilter_process]\ncnt=0\n[cmdline_process]\ncnt=0\n");
    victims_ = fs::temp_directory_path() / ("victims-" + name_);
    fs::create_directories(victims_);
  }

  void TearDown() override {
    if (host_.handle != 0) itest::kill(host_);
    for (const auto& [pid, path] : children_) {
      (void)path;
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(victims_, ec);
  }

  void start_host(bool capture) {
    dir_.write_file("config/module_switch.ini",
                    std::string("[switch]\nvalid=1\nset=0\netw_a=") + (capture ? "1" : "0") + "\netw_b=0\n");
    host_ = itest::start(caphost_, {}, dir_.path("caphost.out"));
    ASSERT_NE(host_.handle, 0);
  }

  // Waits until `done` holds, the host ended or the time is up.
  bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (host_.handle != 0 && itest::wait_exit(host_, 0) != -1) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  std::string out() const { return file_content(dir_.path("caphost.out")); }
  std::string logs() const {
    return out() + dir_.read_file("var/log/agent/caphost.log") + dir_.read_file("var/log/agent/cap_process.log");
  }

  std::map<std::string, uint64_t> status() {
    return itest::ctl_status(caphost_, dir_.path("ctl.out"), 30000);
  }

  // Starts a white-listed image (a copy of sleep) that lives 2 s.
  void run_image() {
    fs::create_directories(dir_.path("images"));
    const std::string path = dir_.path("images/" + name_);
    if (!fs::exists(path)) fs::copy_file("/bin/sleep", path);
    itest::child c = itest::start(path, {"2"}, dir_.path("image.out"));
    if (c.pid != 0) children_.emplace_back(c.pid, path);
  }

  // A link at `rel` to a victim file outside the program directory; one
  // that names no file yet when `dangling`.
  void plant(const std::string& rel, const std::string& content, bool dangling = false) {
    const fs::path victim = victims_ / fs::path(rel).filename();
    if (!dangling) std::ofstream(victim, std::ios::binary) << content;
    if (dangling) dangling_.insert(rel);
    fs::create_directories(fs::path(dir_.path(rel)).parent_path());
    fs::create_symlink(victim, dir_.path(rel));
    planted_[rel] = content;
  }

  // Every victim as planted: same content, no link written through.
  void expect_victims_untouched() {
    for (const auto& [rel, content] : planted_) {
      const fs::path victim = victims_ / fs::path(rel).filename();
      if (dangling_.count(rel) != 0) {
        EXPECT_FALSE(fs::exists(victim)) << "made through the link at " << rel;
        continue;
      }
      EXPECT_EQ(file_content(victim.string()), content) << "written through the link at " << rel;
    }
  }

  kivtest::TempProgramDir dir_;
  std::string caphost_, name_;
  fs::path victims_;
  itest::child host_;
  std::vector<std::pair<pid_t, std::string>> children_;
  std::map<std::string, std::string> planted_;
  std::set<std::string> dangling_;
};

// Restores the test process's umask however the test ends.
struct umask_scope {
  explicit umask_scope(mode_t mask) : old(::umask(mask)) {}
  ~umask_scope() { ::umask(old); }
  mode_t old;
};

TEST_F(HostFiles, NothingItMakesIsWritableByOthersUnderAnOpenUmask) {
  {
    umask_scope open_umask(0);
    ASSERT_NO_FATAL_FAILURE(start_host(true));
    ASSERT_TRUE(wait_for([&] { return out().find("caphost: capturing\n") != std::string::npos; })) << out();
    // A new image: hashed into the database, its message spooled.
    run_image();
    ASSERT_TRUE(wait_for([&] { return dir_.read_file("var/spool/upload2mgr.jsonl").find(name_) != std::string::npos; }))
        << logs().substr(0, 4000);
    ASSERT_FALSE(status().empty());  // the status file
  }
  for (const char* rel : {"var", "var/log", "var/log/agent", "var/log/agent/caphost.log",
                          "var/log/agent/cap_process.log", "var/data", "var/data/md5_db.db", "var/spool",
                          "var/spool/upload2mgr.jsonl", "var/run", "var/run/caphost.lock", "var/run/cprc_hdl.sock",
                          "var/run/cap_process.status", "var/run/agent_modules", "var/run/agent_modules.timeout"}) {
    struct stat st{};
    ASSERT_EQ(::lstat(dir_.path(rel).c_str(), &st), 0) << rel << " was not made";
    EXPECT_EQ(st.st_mode & 022, 0u) << rel << " has mode " << std::oct << (st.st_mode & 07777);
  }
}

// Links at the names written while the host runs and serves: the logs, the
// database's journal, the spool, the status file and the module registry.
TEST_F(HostFiles, LinksAtTheFilesItWritesAreNeitherFollowedNorLeftUnsaid) {
  for (const char* rel : {"var/log/agent/caphost.log", "var/log/agent/cap_process.log", "var/data/md5_db.db-journal",
                          "var/spool/upload2mgr.jsonl", "var/run/cap_process.status", "var/run/agent_modules",
                          "var/run/agent_modules.timeout"}) {
    plant(rel, std::string("victim of ") + rel + "\n");
  }
  plant("var/run/agent_modules.lock", "", true);
  ASSERT_NO_FATAL_FAILURE(start_host(true));
  ASSERT_TRUE(wait_for([&] { return out().find("caphost: capturing\n") != std::string::npos; })) << out();
  // A new image is hashed and stored (the journal) and its message spooled.
  run_image();
  ASSERT_TRUE(wait_for([&] {
    auto s = status();
    return s["exec_upload"] + s["exec_upload_err"] > 0;
  })) << logs().substr(0, 4000);
  expect_victims_untouched();
  // Each link replaced by a file of its own, or the write refused and logged.
  const std::string said = logs();
  for (const auto& [rel, content] : planted_) {
    const fs::path at(dir_.path(rel));
    if (!fs::is_symlink(at)) continue;
    EXPECT_NE(said.find(at.filename().string()), std::string::npos) << rel << " is still a link and no line says so";
  }
  EXPECT_FALSE(fs::is_symlink(dir_.path("var/run/cap_process.status")));
  // The registry written in the link's place holds nothing of its target.
  EXPECT_EQ(dir_.read_file("var/run/agent_modules").find("victim"), std::string::npos)
      << dir_.read_file("var/run/agent_modules");
}

// Links at the names taken at start-up: the database (to an empty file,
// which SQLite would take for a new database) and the endpoint's socket.
TEST_F(HostFiles, LinksAtTheDatabaseAndTheSocketAreRefusedAtStart) {
  plant("var/data/md5_db.db", "");
  plant("var/run/cprc_hdl.sock", "victim of the socket\n");
  ASSERT_NO_FATAL_FAILURE(start_host(false));
  ASSERT_TRUE(wait_for([&] {
    const std::string log = dir_.read_file("var/log/agent/cap_process.log");
    return log.find("hash size: proc[") != std::string::npos && log.find("cprc_hdl.sock") != std::string::npos;
  })) << logs().substr(0, 4000);
  expect_victims_untouched();
  const std::string log = dir_.read_file("var/log/agent/cap_process.log");
  EXPECT_NE(log.find("open db failed,path="), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("cprc_hdl.sock exists and is not a socket"), std::string::npos) << log.substr(0, 4000);
}

// The lock file is truncated and rewritten with the host's pid: through a
// link that would wipe the victim.
TEST_F(HostFiles, ALinkAtTheLockFileStopsTheHostBeforeItWrites) {
  plant("var/run/caphost.lock", "victim of the lock\n");
  ASSERT_NO_FATAL_FAILURE(start_host(false));
  const int code = itest::wait_exit(host_, kWaitMs);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1) << "the host runs on a linked lock file";
  EXPECT_NE(out().find("caphost.lock"), std::string::npos) << out();
  expect_victims_untouched();
}

// selftest's directory in the shared temporary directory: links planted at
// every name of the pattern "caphost-selftest-cst<pid>t<ms>" for its pid
// and the next seconds lead nowhere; the directory it uses is a new one,
// owner-only, and gone when it ends.
TEST_F(HostFiles, SelftestMakesItsOwnDirectoryAndTakesNoPlantedName) {
  // The host's lock held by the test: selftest goes on to its canaries
  // (none of which a host reports, which is not the point here).
  fs::create_directories(dir_.path("var/run"));
  const int lock = ::open(dir_.path("var/run/caphost.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const fs::path tmp = victims_ / "tmp";
  const fs::path target = victims_ / "target";
  fs::create_directories(tmp);
  fs::create_directories(target);
  // The shell's pid is selftest's after its exec; it waits for the links.
  const std::string go = (victims_ / "go").string();
  const std::string script = "while [ ! -e '" + go + "' ]; do sleep 0.02; done; TMPDIR='" + tmp.string() +
                             "' exec '" + caphost_ + "' selftest --count 1 --linger 1 --timeout 1";
  itest::child c = itest::start("/bin/sh", {"-c", script}, dir_.path("selftest.out"));
  ASSERT_NE(c.handle, 0);
  const long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string prefix = "caphost-selftest-cst" + std::to_string(c.pid) + "t";
  for (long long ms = now_ms - 100; ms < now_ms + 15000; ++ms) {
    fs::create_symlink(target, tmp / (prefix + std::to_string(ms % 100000000)));
  }
  std::ofstream(go) << "go";
  // While it runs: its directory, the one entry of tmp that is no link.
  int code = -1;
  bool seen = false;
  mode_t mode = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while ((code = itest::wait_exit(c, 0)) == -1 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator(tmp)) {
      struct stat st{};
      if (::lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        seen = true;
        mode = st.st_mode & 07777;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (code == -1) itest::kill(c);
  ::close(lock);
  const std::string said = file_content(dir_.path("selftest.out"));
  ASSERT_NE(said.find("(marker cst" + std::to_string(c.pid) + "t"), std::string::npos) << said;
  EXPECT_TRUE(fs::is_empty(target)) << "selftest made its directories through a planted link";
  EXPECT_TRUE(seen) << said;
  EXPECT_EQ(mode, 0700u) << std::oct << mode;
  for (const auto& e : fs::directory_iterator(tmp)) {
    EXPECT_TRUE(fs::is_symlink(e.symlink_status())) << e.path() << " left behind";
  }
}

// Whether a process of `uid` can connect to the socket at `path` and, if
// so, gets "0 ..." back for a status request (itest::child_main). A new
// process, not a fork of this one: the test process has threads, and may
// run under a sanitizer that does not take a fork of them.
int foreign_status_request(const std::string& path, uid_t uid, gid_t gid) {
  const std::string out = path + ".foreign.out";
  itest::child c = itest::start(itest::self_dir() + "/test_integration",
                                {itest::kStatusRequestAs, std::to_string(uid), std::to_string(gid), path}, out);
  const int code = itest::wait_exit(c, 30000);
  if (code == -1) itest::kill(c);
  std::error_code ec;
  fs::remove(out, ec);
  return code;
}

TEST_F(HostFiles, AnotherUserCannotUseTheEndpoint) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr || nobody->pw_uid == 0) {
    GTEST_SKIP() << "cannot switch to a second user here: needs root and an account \"nobody\"";
  }
  ASSERT_NO_FATAL_FAILURE(start_host(false));
  ASSERT_TRUE(wait_for([&] { return !status().empty(); })) << logs().substr(0, 4000);
  const std::string sock = dir_.path("var/run/cprc_hdl.sock");
  // The directories on the way are open to all here, so only the socket's
  // own mode keeps the other user out.
  for (fs::path p = fs::path(sock).parent_path(); p != p.root_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  EXPECT_EQ(foreign_status_request(sock, nobody->pw_uid, nobody->pw_gid), 0) << "connect was not refused";
  // Past the mode, the endpoint itself asks who is calling.
  fs::permissions(sock, fs::perms::all);
  EXPECT_EQ(foreign_status_request(sock, nobody->pw_uid, nobody->pw_gid), 1) << "the endpoint served another user";
  // ... and the check can tell: the owner is served on the same socket.
  EXPECT_EQ(foreign_status_request(sock, geteuid(), getegid()), 2);
}

}  // namespace
