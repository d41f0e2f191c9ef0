// A process started with a very long command line is uploaded like any
// other, its command line cut to the longest prefix that fits: caphost with
// the real plug-in and the ETW, upload and host-state stand-ins in a
// temporary program directory.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"
#include "e2e_os.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

json_ptr parse(const std::string& text) { return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete); }

constexpr int kDeadlineMs = 90000;

class LongCommandLineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::set_env("KIV_LOG_LEVEL", "2");
    std::string failed;
    ASSERT_GT(itest::place_product_files(dir_.bin(), &failed), 1) << failed;
    // The duplicate window on, so that other jobs' repeated commands do not
    // crowd out the child's event on a busy machine.
    dir_.write_file("config/cap_process_conf.ini",
                    "[system]\nredo_hash_size=300\n[black_process]\ncnt=0\n[white_process]\ncnt=0\n"
                    "[nofilter_process]\ncnt=0\n[cmdline_process]\ncnt=0\n");
    dir_.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=1\netw_b=0\n");
    host_ = itest::start((fs::path(dir_.bin()) / itest::exe_name("caphost")).string(), {}, dir_.path("caphost.out"));
    ASSERT_NE(host_.handle, 0);
    fs::create_directories(dir_.path("images"));
    image_ = dir_.path("images/" + itest::exe_name("e2e_long_cmdline"));
    fs::copy_file(e2e::sleeper_source(itest::self_dir()), image_);
  }

  void TearDown() override {
    for (auto& c : children_) {
      if (c.handle != 0) itest::kill(c);
    }
    if (host_.handle != 0) itest::kill(host_);
  }

  // The message (inner object) whose process_path is the image, or null.
  json_ptr message_of_image() {
    std::istringstream lines(dir_.read_file("var/spool/upload2mgr.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      json_ptr outer = parse(line);
      const cJSON* m = outer ? cJSON_GetObjectItemCaseSensitive(outer.get(), "message") : nullptr;
      if (!cJSON_IsString(m)) continue;
      json_ptr inner = parse(m->valuestring);
      const cJSON* p = inner ? cJSON_GetObjectItemCaseSensitive(inner.get(), "process_path") : nullptr;
      if (cJSON_IsString(p) && image_ == p->valuestring) return inner;
    }
    return json_ptr(nullptr, cJSON_Delete);
  }

  kivtest::TempProgramDir dir_;
  itest::child host_;
  std::vector<itest::child> children_;
  std::string image_;
};

TEST_F(LongCommandLineE2E, ProcessWithAHugeCommandLineIsUploaded) {
  // 128 KiB of arguments that the sleeper takes without complaint (Linux:
  // durations of 0 s added to the first); a Windows command line holds at
  // most 32767 UTF-16 units.
  const bool windows = itest::exe_name("x") != "x";
  const size_t target = windows ? 32000 : 128 * 1024;
  std::vector<std::string> args = {"20"};
  const size_t per_arg = e2e::started_cmdline(image_, {"20", "0"}).size() - e2e::started_cmdline(image_, {"20"}).size();
  for (size_t size = e2e::started_cmdline(image_, args).size(); size < target; size += per_arg) args.push_back("0");

  // Until capture works the child is started again, each time with another
  // first argument, so that no start is taken for a repeat of an earlier one.
  json_ptr message(nullptr, cJSON_Delete);
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  for (int attempt = 0; message == nullptr && std::chrono::steady_clock::now() < deadline; ++attempt) {
    args[0] = std::to_string(20 + attempt);
    lines.push_back(e2e::started_cmdline(image_, args));
    children_.push_back(itest::start(image_, args, dir_.path("child.out")));
    ASSERT_NE(children_.back().handle, 0);
    for (int i = 0; i < 30 && message == nullptr; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      message = message_of_image();
    }
    ASSERT_EQ(itest::wait_exit(host_, 0), -1) << "caphost ended\n" << dir_.read_file("caphost.out");
  }
  ASSERT_NE(message, nullptr) << dir_.read_file("var/log/agent/cap_process.log");
  const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(message.get(), "process_cmd_line");
  ASSERT_TRUE(cJSON_IsString(cmd));
  const std::string uploaded = cmd->valuestring;
  EXPECT_GE(uploaded.size(), 1022u);
  EXPECT_LE(uploaded.size(), 1023u);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.compare(0, uploaded.size(), uploaded) == 0; }))
      << uploaded;
}

}  // namespace
