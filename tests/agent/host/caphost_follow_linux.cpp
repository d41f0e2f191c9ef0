// caphost --follow with a do-nothing plug-in: every line spooled after the
// start is printed once, across partial writes, rotation and truncation, and
// SIGTERM ends the host with exit code 0; --pretty prints each message with
// its inner message decoded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime_test_os.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class follow_host {
 public:
  explicit follow_host(const std::string& bin, bool pretty = false) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const std::string program = bin + "/caphost";
    const std::string env_dir = "KIV_PROGRAM_DIR=" + bin;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--follow"),
                    pretty ? const_cast<char*>("--pretty") : nullptr, nullptr};
    char* envp[] = {const_cast<char*>(env_dir.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~follow_host() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  bool started() const { return pid_ > 0; }

  // Reads fd until `text` has appeared in what it gave, or the time is up.
  static bool wait_for(int fd, std::string& seen, const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (seen.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool output_has(const std::string& text) { return wait_for(out_, output_, text, 5s); }
  bool banner_has(const std::string& text) { return wait_for(err_, banner_, text, 10s); }
  const std::string& output() const { return output_; }

  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    const pid_t got = waitpid(pid_, &status, 0);
    pid_ = -1;
    return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string output_;
  std::string banner_;
};

void append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app | std::ios::binary) << text; }

// A program directory with caphost and the do-nothing plug-in.
struct fake_program_dir {
  fake_program_dir() {
    fs::create_directories(bin);
    fs::create_directories(spool_dir);
    const fs::path build = rt::exe_dir();
    fs::create_symlink(build / "caphost", bin / "caphost");
    fs::create_symlink(build / "libkivbase.so", bin / "libkivbase.so");
    fs::create_symlink(RT_FAKE_PLUGIN, bin / "cap_process.so");
  }
  ~fake_program_dir() { rt::remove_tree(root.string()); }
  const fs::path root = rt::make_temp_dir();
  const fs::path bin = root / "bin";
  const fs::path spool_dir = root / "var" / "spool";
  const fs::path spool = spool_dir / "upload2mgr.jsonl";
};

TEST(CaphostFollow, PrintsEachNewLineOnceAcrossRotationAndTruncation) {
  const fake_program_dir dir;
  const fs::path& spool = dir.spool;
  const fs::path& spool_dir = dir.spool_dir;
  append(spool, "{\"old\":0}\n");  // spooled before the start: not shown

  follow_host host(dir.bin.string());
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.banner_has("messages follow"));

  append(spool, "{\"a\":1}\n{\"b\":");
  ASSERT_TRUE(host.output_has("{\"a\":1}\n"));
  append(spool, "2}\n");
  ASSERT_TRUE(host.output_has("{\"b\":2}\n"));

  // Rotation: the last lines of the old file and the first of the new one.
  append(spool, "{\"r\":1}\n");
  fs::rename(spool, spool_dir / "upload2mgr.jsonl.1");
  append(spool, "{\"n\":1}\n");
  ASSERT_TRUE(host.output_has("{\"n\":1}\n"));

  // Truncated (to less than was read): read again from the start.
  std::ofstream(spool, std::ios::trunc | std::ios::binary) << "{}\n";
  ASSERT_TRUE(host.output_has("{\"n\":1}\n{}\n"));

  EXPECT_EQ(host.output(), "{\"a\":1}\n{\"b\":2}\n{\"r\":1}\n{\"n\":1}\n{}\n");
  EXPECT_EQ(host.stop(), 0);
}

TEST(CaphostFollow, PrettyDecodesTheInnerMessageAndPassesOtherLinesThrough) {
  const fake_program_dir dir;
  follow_host host(dir.bin.string(), true);
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.banner_has("messages follow"));

  append(dir.spool,
         "{\"seq_id\":\"7\",\"message\":\"{\\\"process_path\\\":\\\"/bin/ls\\\",\\\"proc_trees\\\":[]}\"}\n"
         "not json\n"
         "{\"message\":\"{broken\"}\n");
  ASSERT_TRUE(host.output_has("{broken"));
  EXPECT_EQ(host.output(),
            "{\n\t\"seq_id\":\t\"7\",\n\t\"message\":\t{\n\t\t\"process_path\":\t\"/bin/ls\",\n"
            "\t\t\"proc_trees\":\t[]\n\t}\n}\n"
            "not json\n"
            "{\"message\":\"{broken\"}\n");
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
