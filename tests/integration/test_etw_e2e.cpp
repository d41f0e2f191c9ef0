// caphost with the ETW stand-in: a process started by the test appears in the
// plug-in's log with its real path, command line, user and directory, and
// then reaches the pipeline.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "e2e_support.h"
#include "etw_e2e.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The value of `label` ("IMG PATH ") in an "ETW event" line: up to the next ", ".
std::string field(const std::string& line, const std::string& label) {
  size_t at = line.find(", " + label + " ");
  if (at == std::string::npos) return "<missing>";
  at += label.size() + 3;
  size_t end = line.find(", ", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(EtwEndToEnd, StartedProcessIsReadQueuedAndDispatched) {
  kivtest::set_env("KIV_LOG_LEVEL", "3");
  kivtest::TempProgramDir dir;
  std::string failed;
  ASSERT_GT(itest::place_product_files(dir.bin(), &failed), 1) << failed;
  dir.write_file("config/cap_process_conf.ini",
                 "[system]\nprocess_hash_size=100\nmd5_hash_size=200\nredo_hash_size=300\n"
                 "[black_process]\ncnt=0\n[white_process]\ncnt=0\n[nofilter_process]\ncnt=0\n[cmdline_process]\ncnt=0\n");
  dir.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=1\netw_b=1\n");
  fs::create_directories(dir.path("work dir"));
  std::string cwd = dir.path("work dir");
  // An image name no other process on the machine has.
  const std::string source = itest::observed_source();
  const std::string image =
      dir.path("watched_" + itest::unique_token() + fs::path(source).extension().string());
  fs::copy_file(source, image);

  itest::child host =
      itest::start((fs::path(dir.bin()) / itest::exe_name("caphost")).string(), {}, dir.path("caphost.out"));
  ASSERT_NE(host.handle, 0);

  // The subscription is made by the main loop's periodic pass, seconds after
  // start-up, and the ETW stand-in logs its source then. A busy machine may
  // fill the ring: start the process until its event is queued, then wait
  // for its dispatch. The log is followed as it rotates; only the lines
  // naming the observed process are kept.
  itest::log_follower follower(dir.path("var/log/agent/cap_process.log"));
  std::string line, kept;
  itest::observed_process seen;
  bool read = false, dispatched = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool subscribed = false;
  while (!subscribed && std::chrono::steady_clock::now() < deadline && itest::wait_exit(host, 0) == -1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    subscribed = follower.next().find("process source: ") != std::string::npos;
  }
  ASSERT_TRUE(subscribed) << dir.read_file("caphost.out");
  while (!dispatched && std::chrono::steady_clock::now() < deadline) {
    itest::observed_process p = itest::start_observed(image, cwd);
    ASSERT_GT(p.pid, 0);
    const std::string pid = std::to_string(p.pid);
    const std::string queued = "ETW event: PID " + pid + ", IMG " + p.img + ",";
    const std::string read_line = "pid: " + pid + ", ppid: ";
    const std::string receive = "receive pid:" + pid;
    read = false;
    line.clear();
    auto attempt_end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!dispatched && std::chrono::steady_clock::now() < attempt_end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::istringstream lines(follower.next());
      for (std::string l; std::getline(lines, l);) {
        if (l.find(read_line) != std::string::npos && l.find(p.img) != std::string::npos) read = true;
        if (line.empty() && l.find(queued) != std::string::npos) line = l;
        if (!line.empty() && l.find(receive) != std::string::npos) dispatched = true;
        if (l.find(p.img) != std::string::npos || l.find(receive) != std::string::npos) kept += l + "\n";
      }
    }
    if (!line.empty()) seen = p;
    itest::stop_observed(p);
    if (itest::wait_exit(host, 0) != -1) break;
  }
  itest::kill(host);
  ASSERT_FALSE(line.empty()) << dir.read_file("caphost.out") << kept;

  EXPECT_EQ(field(line, "IMG"), seen.img) << line;
  EXPECT_EQ(field(line, "CMD"), seen.cmd) << line;
  EXPECT_TRUE(itest::same_path(field(line, "IMG PATH"), seen.img_path)) << line;
  EXPECT_EQ(field(line, "USER"), seen.user) << line;
  EXPECT_TRUE(itest::same_path(field(line, "CWD"), seen.cwd)) << line;
  EXPECT_TRUE(read) << kept;
  EXPECT_TRUE(dispatched) << kept;
}

}  // namespace
