// The MD5 a message carries is that of the file that ran, whatever an
// unprivileged user did to its path: the image renamed over or deleted
// after the exec, an anonymous memory file, a file bind-mounted over the
// path in a mount namespace of its own, a name that is not valid UTF-8 with
// a decoy named as its valid form beside it, and a path longer than the
// record takes. One caphost captures them all; each image is a shell with
// bytes of its own appended (so its MD5 is its own), started as
// `sh -c "sleep N" <marker>` so that it lives a while and its message is
// found by its marker.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

using itest::file_content;

std::string text(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsString(v) ? v->valuestring : "<missing " + std::string(key) + ">";
}

// A running caphost capturing every new process, for the whole suite.
class ImageTruth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kivtest::TempProgramDir();
    std::string failed;
    if (itest::place_product_files(dir_->bin(), &failed) <= 1) {
      setup_failure_ = "cannot place the product files: " + failed;
      return;
    }
    caphost_ = dir_->bin() + "/caphost";
    shell_ = file_content("/bin/sh");
    dir_->write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=1\netw_b=0\n");
    // The worker without its throttle and the largest ring: other jobs'
    // processes must not crowd the images' events out of the ring.
    dir_->write_file("config/cap_process_conf.ini",
                     "[system]\nredo_hash_size=2048\nthrottle_iterations=0\nproc_ring_size=65536\n"
                     "[black_process]\ncnt=0\n[white_process]\ncnt=0\n[nofilter_process]\ncnt=0\n"
                     "[cmdline_process]\ncnt=0\n");
    host_ = itest::start(caphost_, {}, dir_->path("caphost.out"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (file_content(dir_->path("caphost.out")).find("caphost: capturing\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || itest::wait_exit(host_, 0) != -1) {
        setup_failure_ = "no capture: " + file_content(dir_->path("caphost.out"));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static void TearDownTestSuite() {
    if (host_.handle != 0) itest::kill(host_);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!setup_failure_.empty()) GTEST_FAIL() << setup_failure_;
  }

  // Each child leads a process group of its own, so the shell's `sleep` goes
  // with it: left behind, it would hold the test's output open for a minute
  // and CTest would wait for it.
  void TearDown() override {
    for (pid_t p : children_) {
      if (kill(-p, SIGKILL) != 0) kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }

  // A shell with `tag` appended: a file of its own MD5 that runs as the shell.
  static std::string image_bytes(const std::string& tag) { return shell_ + "\n" + tag + " " + itest::unique_token(); }

  static void write_image(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, fs::perms::owner_all);
  }

  static std::string marker(const std::string& what) { return "imgtruth-" + what + "-" + itest::unique_token(); }

  pid_t spawn(const std::string& exe, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return 0;
    children_.push_back(pid);
    return pid;
  }

  // `exe` as `sh -c "sleep 60" <mark>` (named "sh": a long path would push
  // the marker out of the command line the message keeps). It lives until
  // the test ends (TearDown kills it), however far behind a slow worker is:
  // a process gone before its image was examined rightly has no MD5.
  pid_t run_shell(const std::string& exe, const std::string& mark, const char* script = "sleep 60") {
    return spawn(exe, {"sh", "-c", script, mark});
  }

  // The inner message whose command line holds `mark` (and starts with
  // `command_start`), or null once the wait is over.
  json_ptr message_of(const std::string& mark, const std::string& command_start = "") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      std::istringstream lines(dir_->read_file("var/spool/upload2mgr.jsonl"));
      for (std::string line; std::getline(lines, line);) {
        if (line.find(mark) == std::string::npos) continue;
        json_ptr outer(cJSON_Parse(line.c_str()), cJSON_Delete);
        const cJSON* m = outer ? cJSON_GetObjectItemCaseSensitive(outer.get(), "message") : nullptr;
        json_ptr inner(cJSON_IsString(m) ? cJSON_Parse(m->valuestring) : nullptr, cJSON_Delete);
        const std::string command = inner != nullptr ? text(inner.get(), "process_cmd_line") : "";
        if (command.find(mark) != std::string::npos && command.rfind(command_start, 0) == 0) return inner;
      }
      if (std::chrono::steady_clock::now() >= deadline || itest::wait_exit(host_, 0) != -1) {
        return json_ptr(nullptr, cJSON_Delete);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Whether the ring dropped events, for a failure's message.
  std::string losses() {
    auto status = itest::ctl_status(caphost_, dir_->path("ctl.out"), 10000);
    return "ring_full_events " + std::to_string(status["ring_full_events"]) + ", intake_drop_events " +
           std::to_string(status["intake_drop_events"]) + ", image_md5_unverified " +
           std::to_string(status["image_md5_unverified"]);
  }

  // The plug-in's log lines that name `needle` (at most 40), for a failure's message.
  static std::string log_about(const std::string& needle) {
    std::istringstream lines(itest::log_with_rotated(dir_->path("var/log/agent/cap_process.log")));
    std::string found;
    int n = 0;
    for (std::string line; std::getline(lines, line) && n < 40;) {
      if (line.find(needle) != std::string::npos) {
        found += line + "\n";
        ++n;
      }
    }
    return found;
  }

  // Many short processes at once, so that the worker is behind when the
  // image's event comes: whatever is done to its path right after the start
  // is then done before the worker gets to it.
  void burst(int count) {
    std::vector<pid_t> started;
    for (int i = 0; i < count; ++i) {
      pid_t p = 0;
      char arg0[] = "true";
      char* argv[] = {arg0, nullptr};
      if (posix_spawn(&p, "/bin/true", nullptr, nullptr, argv, environ) == 0) started.push_back(p);
    }
    for (pid_t p : started) waitpid(p, nullptr, 0);
  }

  static kivtest::TempProgramDir* dir_;
  static std::string caphost_, shell_, setup_failure_;
  static itest::child host_;
  std::vector<pid_t> children_;
};

kivtest::TempProgramDir* ImageTruth::dir_ = nullptr;
std::string ImageTruth::caphost_;
std::string ImageTruth::shell_;
std::string ImageTruth::setup_failure_;
itest::child ImageTruth::host_;

// The image is renamed over by a decoy, or deleted, right after its start,
// while the worker is behind a burst: the MD5 is the file that ran. The
// path is what the system gives: its own, or with " (deleted)" once the
// file it names is gone.
TEST_F(ImageTruth, RenamedOverOrDeletedAfterTheExecKeepsTheMd5OfWhatRan) {
  struct attack {
    const char* name;
    bool decoy;  // renamed over by a decoy, else deleted
  };
  for (const attack& a : {attack{"renamed", true}, attack{"deleted", false}}) {
    SCOPED_TRACE(a.name);
    const std::string path = dir_->path(std::string("images/") + a.name + "-" + itest::unique_token());
    const std::string bytes = image_bytes(a.name);
    write_image(path, bytes);
    const std::string decoy = path + ".decoy";
    write_image(decoy, image_bytes("decoy"));
    const std::string mark = marker(a.name);
    burst(700);
    ASSERT_NE(run_shell(path, mark), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (a.decoy) {
      fs::rename(decoy, path);
    } else {
      fs::remove(path);
    }
    json_ptr m = message_of(mark);
    ASSERT_NE(m, nullptr) << losses();
    EXPECT_EQ(text(m.get(), "process_md5"), kivtest::reference_md5(bytes)) << losses() << "\n" << log_about(path);
    const std::string reported = text(m.get(), "process_path");
    EXPECT_TRUE(reported == path || reported == path + " (deleted)") << reported;
  }
}

// A process from an anonymous memory file: the system names it
// "/memfd:<name> (deleted)", a name no file has; its MD5 is read through
// the process.
TEST_F(ImageTruth, MemoryFileHasTheMd5OfItsBytes) {
  const std::string bytes = image_bytes("memfd");
  const std::string mark = marker("memfd");
  const std::string name = "imgtruth-" + itest::unique_token();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);  // as spawn() does
    const int fd = memfd_create(name.c_str(), 0);
    if (fd < 0) _exit(20);
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) _exit(21);
      done += static_cast<size_t>(n);
    }
    char sh[] = "sh", c[] = "-c", sleep60[] = "sleep 60";  // killed at TearDown
    std::string m = mark;
    char* argv[] = {sh, c, sleep60, m.data(), nullptr};
    fexecve(fd, argv, environ);
    _exit(22);
  }
  setpgid(pid, pid);  // also here, so that TearDown finds the group whichever runs first
  children_.push_back(pid);
  json_ptr m = message_of(mark);
  ASSERT_NE(m, nullptr) << losses();
  EXPECT_EQ(text(m.get(), "process_path"), "/memfd:" + name + " (deleted)");
  EXPECT_EQ(text(m.get(), "process_md5"), kivtest::reference_md5(bytes)) << losses();
}

// A mount namespace of its own, with a file bind-mounted over /usr/bin/true:
// the path is the one the process ran by, the MD5 that of the file it ran,
// not of the host's /usr/bin/true.
TEST_F(ImageTruth, BindMountInAMountNamespaceGivesTheMd5OfWhatRan) {
  if (!fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/true")) GTEST_SKIP() << "no unshare or /usr/bin/true";
  const std::string bytes = image_bytes("namespace");
  const std::string decoy = dir_->path("images/ns-" + itest::unique_token());
  write_image(decoy, bytes);
  const std::string mark = marker("namespace");
  const std::string script = "mount --bind '" + decoy + "' /usr/bin/true || exit 30; exec /usr/bin/true -c 'sleep 3' " + mark;
  const pid_t pid = spawn("/usr/bin/unshare", {"unshare", "-m", "--propagation", "private", "sh", "-c", script});
  ASSERT_NE(pid, 0);
  int status = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (waitpid(pid, &status, WNOHANG) == pid) {
    children_.clear();
    GTEST_SKIP() << "the kernel refused the mount namespace or the bind mount (exit " << WEXITSTATUS(status) << ")";
  }
  // The unshare and the shell before it carry the marker in their script too.
  json_ptr m = message_of(mark, "/usr/bin/true ");
  ASSERT_NE(m, nullptr) << losses();
  EXPECT_EQ(text(m.get(), "process_path"), "/usr/bin/true");
  EXPECT_EQ(text(m.get(), "process_md5"), kivtest::reference_md5(bytes)) << losses();
  EXPECT_NE(text(m.get(), "process_md5"), kivtest::reference_md5(file_content("/usr/bin/true")));
}

// A name with a byte that is not UTF-8 is reported made valid (U+FFFD),
// and a decoy named so beside it is never what gets hashed.
TEST_F(ImageTruth, InvalidByteInTheNameNeverHashesTheDecoyNamedAsItsValidForm) {
  const std::string folder = dir_->path("images/utf8-" + itest::unique_token());
  const std::string path = folder + "/img\xff" "x";
  const std::string valid = folder + "/img\xef\xbf\xbd" "x";
  const std::string bytes = image_bytes("invalid");
  write_image(path, bytes);
  write_image(valid, image_bytes("decoy"));
  const std::string mark = marker("invalid");
  ASSERT_NE(run_shell(path, mark), 0);
  json_ptr m = message_of(mark);
  ASSERT_NE(m, nullptr) << losses();
  EXPECT_EQ(text(m.get(), "process_path"), valid);
  EXPECT_EQ(text(m.get(), "process_md5"), kivtest::reference_md5(bytes)) << losses();
}

// A path of 1,100 bytes is reported cut to its longest prefix of whole
// characters of at most 1,023 bytes (here a two-byte letter straddles byte
// 1,023), with the MD5 of the file, not as the bare name.
TEST_F(ImageTruth, LongPathIsCutAtAWholeCharacterAndKeepsItsMd5) {
  std::string path = dir_->path("images/long-" + itest::unique_token());
  while (path.size() < 1000) path += "/" + std::string(std::min<size_t>(200, 1000 - path.size() + 1), 'd');
  // The letter "é" (two bytes) over bytes 1,022 and 1,023 (0-based), then more.
  path += "/" + std::string(1022 - path.size() - 1, 'p') + "\xc3\xa9" + std::string(60, 'q');
  ASSERT_EQ(path.compare(1022, 2, "\xc3\xa9"), 0);
  path += std::string(1100 - path.size(), 'z');
  ASSERT_EQ(path.size(), 1100u);
  const std::string bytes = image_bytes("long");
  write_image(path, bytes);
  const std::string mark = marker("long");
  ASSERT_NE(run_shell(path, mark), 0);
  json_ptr m = message_of(mark);
  ASSERT_NE(m, nullptr) << losses();
  EXPECT_EQ(text(m.get(), "process_path"), path.substr(0, 1022));
  EXPECT_EQ(text(m.get(), "process_md5"), kivtest::reference_md5(bytes)) << losses();
}

// The same image rewritten in place between two runs, within the second of
// its last change, its modification time put back: the second run has the
// new MD5 (the cache compares to the nanosecond and hashes again what it
// stored within the second of the file's last change).
TEST_F(ImageTruth, RewriteInPlaceWithItsTimePutBackGivesTheNewMd5) {
  // Tried again when a second boundary fell between the first write and
  // the rewrite: then the change shows in whole seconds too.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string path = dir_->path("images/rewrite-" + itest::unique_token());
    const std::string first = image_bytes("first");
    std::string second = first;
    second.back() = second.back() == 'a' ? 'b' : 'a';  // same size, other bytes
    write_image(path, first);
    struct stat before{};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const std::string mark1 = marker("rewrite1");
    const pid_t p1 = run_shell(path, mark1, "sleep 0.2");
    ASSERT_NE(p1, 0);
    json_ptr m1 = message_of(mark1);
    ASSERT_NE(m1, nullptr) << losses();
    EXPECT_EQ(text(m1.get(), "process_md5"), kivtest::reference_md5(first)) << losses();
    // A running image cannot be written.
    waitpid(p1, nullptr, 0);
    children_.erase(std::find(children_.begin(), children_.end(), p1));
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(0);
      f.write(second.data(), static_cast<std::streamsize>(second.size()));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after{};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    const bool same_second = after.st_ctim.tv_sec == before.st_ctim.tv_sec;
    const std::string mark2 = marker("rewrite2");
    ASSERT_NE(run_shell(path, mark2), 0);
    json_ptr m2 = message_of(mark2);
    ASSERT_NE(m2, nullptr) << losses();
    EXPECT_EQ(text(m2.get(), "process_md5"), kivtest::reference_md5(second)) << losses();
    if (same_second || HasFailure()) return;
  }
}

}  // namespace
