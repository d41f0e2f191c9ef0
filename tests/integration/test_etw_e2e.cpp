// caphost with the ETW stand-in: a process started by the test appears in the
// plug-in's log with its real path, command line, user and directory, and
// then reaches the pipeline.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "child_process.h"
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
  std::string from = itest::self_dir();
  ASSERT_FALSE(from.empty());
  for (const fs::directory_entry& e : fs::directory_iterator(from)) {
    std::string name = e.path().filename().string();
    if (itest::is_product_file(name)) {
      ASSERT_TRUE(itest::place_file(e.path().string(), (fs::path(dir.bin()) / name).string())) << name;
    }
  }
  dir.write_file("config/cap_process_conf.ini",
                 "[system]\nprocess_hash_size=100\nmd5_hash_size=200\nredo_hash_size=300\n"
                 "[black_process]\ncnt=0\n[white_process]\ncnt=0\n[nofilter_process]\ncnt=0\n[cmdline_process]\ncnt=0\n");
  dir.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=1\netw_b=1\n");
  fs::create_directories(dir.path("work dir"));
  std::string cwd = dir.path("work dir");

  itest::child host =
      itest::start((fs::path(dir.bin()) / itest::exe_name("caphost")).string(), {}, dir.path("caphost.out"));
  ASSERT_NE(host.handle, 0);

  // The subscription is made by the main loop's periodic pass, seconds after
  // start-up: start processes until one is seen.
  std::string line;
  itest::observed_process seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (line.empty() && std::chrono::steady_clock::now() < deadline) {
    itest::observed_process p = itest::start_observed(cwd);
    ASSERT_GT(p.pid, 0);
    std::string needle = "ETW event: PID " + std::to_string(p.pid) + ",";
    for (int i = 0; i < 30 && line.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string log = dir.read_file("var/log/agent/cap_process.log");
      size_t at = log.find(needle);
      if (at != std::string::npos) {
        line = log.substr(at, log.find('\n', at) - at);
        if (log.find("receive pid:" + std::to_string(p.pid), at) == std::string::npos) {
          // Dispatch follows the queue line; give it a moment.
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        seen = p;
      }
    }
    itest::stop_observed(p);
  }
  std::string log = dir.read_file("var/log/agent/cap_process.log");
  itest::kill(host);
  ASSERT_FALSE(line.empty()) << dir.read_file("caphost.out") << log;

  EXPECT_EQ(field(line, "IMG"), seen.img) << line;
  EXPECT_EQ(field(line, "CMD"), seen.cmd) << line;
  EXPECT_TRUE(itest::same_path(field(line, "IMG PATH"), seen.img_path)) << line;
  EXPECT_EQ(field(line, "USER"), seen.user) << line;
  EXPECT_TRUE(itest::same_path(field(line, "CWD"), seen.cwd)) << line;
  size_t queued = log.find(line);
  EXPECT_NE(log.find("receive pid:" + std::to_string(seen.pid), queued), std::string::npos);
  EXPECT_NE(log.find("pid: " + std::to_string(seen.pid) + ", ppid: "), std::string::npos);
}

}  // namespace
