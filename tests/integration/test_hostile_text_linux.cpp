// Texts that would do harm if they reached a format string, SQL text or an
// unbounded copy, put everywhere outside text comes in: a command line, the
// image's file name and directory, the current directory, the entries of
// the configuration's lists, the arguments of `ctl` and raw requests to the
// IPC endpoint. The host keeps running and answering, each text comes out
// exactly (cut where the documented bounds cut it), the database keeps its
// table and the row of the image, and the log carries the texts verbatim.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

constexpr int kWaitMs = 60000;
const std::string kFormat = "%s%n%x";
const std::string kSql = "'; DROP TABLE PATH_MD5;--";
const std::string kHuge(64 * 1024, 'x');

using itest::file_content;

// Sends `request` on a new connection to the endpoint; the reply line, ""
// when none came.
std::string raw_request(const std::string& socket_path, const std::string& request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return "";
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The endpoint may stop reading once the line is too long: what it left
  // unread does not matter.
  (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[256];
  for (ssize_t n; reply.find('\n') == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply.substr(0, reply.find('\n'));
}

class HostileText : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::set_env("KIV_LOG_LEVEL", "3");
    std::string failed;
    ASSERT_GT(itest::place_product_files(dir_.bin(), &failed), 1) << failed;
    caphost_ = dir_.bin() + "/caphost";
    // The image: a shell named as a format, in a directory named as SQL.
    image_dir_ = dir_.path("images/" + kSql);
    fs::create_directories(image_dir_);
    image_ = image_dir_ + "/" + kFormat;
    fs::copy_file("/bin/sh", image_);
    // Its current directory: both texts, then more than the record keeps.
    cwd_ = dir_.path("cwd/" + kFormat + " " + kSql);
    for (int i = 0; i < 8; ++i) cwd_ += "/" + std::string(200, static_cast<char>('a' + i));
    fs::create_directories(cwd_);
    config_ = "[system]\nredo_hash_size=0\n[black_process]\ncnt=1\nblack_process_0=" + kSql +
              "\n[white_process]\ncnt=1\nwhite_process_0=" + kFormat +
              "\n[nofilter_process]\ncnt=1\nnofilter_process_0=%n%n%n%n\n"
              "[cmdline_process]\ncnt=2\ncmdline_process_0=" + kHuge + "\ncmdline_process_1=%s%s%s%s%s%s%s%s\n";
    dir_.write_file("config/cap_process_conf.ini", config_);
    dir_.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=1\netw_b=0\n");
    host_ = itest::start(caphost_, {}, dir_.path("caphost.out"));
    ASSERT_NE(host_.handle, 0);
  }

  // The image leads a process group of its own, so its shell's `sleep` goes
  // with it instead of holding the test's output open after the test.
  void TearDown() override {
    for (pid_t p : children_) {
      if (kill(-p, SIGKILL) != 0) kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    if (host_.handle != 0) itest::kill(host_);
  }

  bool host_runs() { return itest::wait_exit(host_, 0) == -1; }

  bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline || !host_runs()) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // The image in its directory with the hostile arguments; the shell sleeps
  // and ignores them.
  void run_image() {
    std::vector<std::string> args = {image_, "-c", "sleep 3; exit 0", kFormat, kSql, kHuge};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, image_.c_str(), &actions, &attr, argv.data(), environ) == 0) children_.push_back(pid);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // As the reader joins them: an argument with a blank in it is quoted.
    command_line_ = "\"" + image_ + "\" -c \"sleep 3; exit 0\" " + kFormat + " \"" + kSql + "\" " + kHuge;
  }

  // The inner message of the image, or null.
  json_ptr message() {
    std::istringstream lines(dir_.read_file("var/spool/upload2mgr.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      json_ptr outer(cJSON_Parse(line.c_str()), cJSON_Delete);
      const cJSON* m = outer ? cJSON_GetObjectItemCaseSensitive(outer.get(), "message") : nullptr;
      json_ptr inner(cJSON_IsString(m) ? cJSON_Parse(m->valuestring) : nullptr, cJSON_Delete);
      const cJSON* p = inner ? cJSON_GetObjectItemCaseSensitive(inner.get(), "process_path") : nullptr;
      if (cJSON_IsString(p) && image_ == p->valuestring) return inner;
    }
    return json_ptr(nullptr, cJSON_Delete);
  }

  int ctl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"ctl"};
    all.insert(all.end(), args.begin(), args.end());
    itest::child c = itest::start(caphost_, all, dir_.path("ctl.out"));
    const int code = itest::wait_exit(c, 30000);
    if (code == -1) itest::kill(c);
    return code;
  }

  kivtest::TempProgramDir dir_;
  std::string caphost_, image_dir_, image_, cwd_, config_, command_line_;
  itest::child host_;
  std::vector<pid_t> children_;
};

std::string text(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsString(v) ? v->valuestring : "<missing " + std::string(key) + ">";
}

TEST_F(HostileText, ComesOutExactlyAndSteersNothing) {
  ASSERT_TRUE(wait_for([&] { return file_content(dir_.path("caphost.out")).find("caphost: capturing\n") != std::string::npos; }))
      << file_content(dir_.path("caphost.out"));
  json_ptr m(nullptr, cJSON_Delete);
  for (int attempt = 0; attempt < 5 && m == nullptr && host_runs(); ++attempt) {
    run_image();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((m = message()) == nullptr && std::chrono::steady_clock::now() < until && host_runs()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_NE(m, nullptr) << itest::log_with_rotated(dir_.path("var/log/agent/cap_process.log")).substr(0, 6000);

  // The texts as they came, cut only to the record's bounds: the command
  // line to 1,022 or 1,023 bytes (event or system read), the directory to
  // 1,022 to 1,024 (the event's field, or the system read's).
  const std::string cmd = text(m.get(), "process_cmd_line");
  EXPECT_GE(cmd.size(), 1022u);
  EXPECT_LE(cmd.size(), 1023u);
  EXPECT_EQ(command_line_.compare(0, cmd.size(), cmd), 0) << cmd;
  const std::string cwd = text(m.get(), "current_dir");
  EXPECT_GE(cwd.size(), 1022u);
  EXPECT_LE(cwd.size(), 1024u);
  EXPECT_EQ(cwd_.compare(0, cwd.size(), cwd), 0) << cwd;
  EXPECT_EQ(text(m.get(), "process_md5"), kivtest::reference_md5(file_content(image_)));

  // The lists were read as written: the vip entry is printed as it stands,
  // the over-long command-line entry was left out (else it would have
  // stopped the image, whose command line holds it), the format one kept.
  ASSERT_EQ(ctl({"dump", "vip"}), 0);
  const std::string vip_dump = "==start print vip list\n";
  ASSERT_TRUE(wait_for([&] {
    const std::string log = itest::log_with_rotated(dir_.path("var/log/agent/cap_process.log"));
    const size_t at = log.find(vip_dump);
    return at != std::string::npos && log.find("==end print vip list", at) != std::string::npos;
  }));
  const std::string log_after_dump = itest::log_with_rotated(dir_.path("var/log/agent/cap_process.log"));
  const size_t dump_at = log_after_dump.find(vip_dump);
  ASSERT_NE(dump_at, std::string::npos);
  EXPECT_NE(log_after_dump.find("%n%n%n%n\n", dump_at), std::string::npos)
      << log_after_dump.substr(dump_at, 400);
  itest::child check = itest::start(caphost_, {"check-config"}, dir_.path("check.out"));
  EXPECT_EQ(itest::wait_exit(check, 30000), 1);
  const std::string check_out = file_content(dir_.path("check.out"));
  EXPECT_NE(check_out.find(kFormat), std::string::npos) << check_out.substr(0, 3000);
  EXPECT_NE(check_out.find("%s%s%s%s%s%s%s%s"), std::string::npos) << check_out.substr(0, 3000);

  // Bad arguments to ctl and raw requests: refused, the host unharmed.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"cmd", kFormat}, {"cmd", kSql}, {"cmd", kHuge}, {"cmd", "-1"},
                                             {"cmd", "4294967296"}, {"dump", kFormat}, {kFormat}, {kHuge}}) {
    const int code = ctl(args);
    EXPECT_TRUE(code == 1 || code == 2) << args[0] << " " << args.back().substr(0, 40) << " gave " << code;
  }
  const std::string sock = dir_.path("var/run/cprc_hdl.sock");
  for (const std::string& request : {kFormat + "\n", "cmd " + kFormat + "\n", "cmd " + kSql + "\n", kSql + "\n",
                                     kHuge + "\n", "cmd " + kHuge + "\n", std::string("cmd 4294967296\n"),
                                     std::string("cmd 5\n"), std::string("status %s%n\n")}) {
    const std::string reply = raw_request(sock, request);
    EXPECT_EQ(reply.substr(0, 2), "1 ") << request.substr(0, 40) << " was answered \"" << reply << "\"";
  }
  EXPECT_EQ(raw_request(sock, "status\n"), "0 recv_succ");
  ASSERT_TRUE(host_runs());

  // The database kept its table, with the image's row under its SQL-like path.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir_.path("var/data/md5_db.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT MD5 FROM PATH_MD5 WHERE PATH = ?", -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_text(stmt, 1, image_.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW) << sqlite3_errmsg(db);
  EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), kivtest::reference_md5(file_content(image_)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  // The log carries the texts as they are: the path stored, and the event's
  // command line, where a format would have printed something else.
  const std::string log = itest::log_with_rotated(dir_.path("var/log/agent/cap_process.log"));
  EXPECT_NE(log.find("insert " + image_ + " into db!"), std::string::npos);
  EXPECT_NE(log.find(" " + kFormat + " \"" + kSql + "\" xxxx"), std::string::npos);
}

}  // namespace
