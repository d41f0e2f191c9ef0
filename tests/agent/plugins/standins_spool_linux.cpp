// The upload stand-in's failure lines when its spool cannot be written: a
// cause that lasts fails every message, and the log gets the first line,
// then at most one a second saying how many were left out.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivbase.h"
#include "plugins/upload2mgr.h"
#include "stderr_capture_linux.h"
#include "test_support.h"

namespace {

upload2mgr_fn upload() {
  static const upload2mgr_fn fn = [] {
    void* address = dll_get_addr(dll_open("mur_upload2mgr.2.dll"), "_upload2mgr");
    upload2mgr_fn f = nullptr;
    std::memcpy(&f, &address, sizeof(f));
    return f;
  }();
  return fn;
}

int32_t send_x() { return upload()(0, "x", 1, 1); }

// The stand-in's base library logs to standard error here (no log file was
// set up in it).
using stderr_to_file = kivtest::stderr_capture;

// Floods `fail`, then goes on failing until a line tells what was left
// out: the lines stay within one a second, and with their counts they
// account for every call.
void expect_limited(const std::function<int32_t()>& fail, const std::string& text, const stderr_to_file& err) {
  constexpr int kFlood = 3000;
  const auto start = std::chrono::steady_clock::now();
  uint64_t calls = 0;
  for (int i = 0; i < kFlood; ++i, ++calls) ASSERT_LT(fail(), 0);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const size_t flood_lines = err.lines_with(text).size();
  EXPECT_GE(flood_lines, 1u) << text;
  EXPECT_LE(flood_lines, static_cast<size_t>(seconds.count()) + 2) << text;

  const std::string told = " like this left out) " + text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (err.lines_with(told).empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_LT(fail(), 0);
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  uint64_t accounted = 0;
  for (const std::string& line : err.lines_with(text)) {
    unsigned long long left_out = 0;
    const size_t at = line.find('(');
    if (at != std::string::npos) std::sscanf(line.c_str() + at, "(%llu like this left out)", &left_out);
    accounted += 1 + left_out;
  }
  EXPECT_EQ(accounted, calls) << text;
}

class SpoolFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(upload(), nullptr);
    dir_ = std::make_unique<kivtest::TempProgramDir>();
  }
  std::unique_ptr<kivtest::TempProgramDir> dir_;
};

TEST_F(SpoolFailure, ASpoolThatCannotBeOpenedIsToldOnceASecond) {
  std::filesystem::create_directories(dir_->path("var/spool/upload2mgr.jsonl"));
  stderr_to_file err(dir_->path("stderr.txt"));
  expect_limited(send_x, "spool open fail: ", err);
}

// The file system is full (here: the file size limit of this process, which
// fails the append as a full disk does, with no mount needed).
TEST_F(SpoolFailure, ASpoolThatCannotBeWrittenIsToldOnceASecond) {
  // A spool larger than the log this test writes, so that only the spool
  // meets the limit.
  dir_->write_file("var/spool/upload2mgr.jsonl", std::string(1 << 20, 'a') + "\n");
  const std::string spool = dir_->path("var/spool/upload2mgr.jsonl");
  stderr_to_file err(dir_->path("stderr.txt"));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*saved_signal)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = std::filesystem::file_size(spool);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  expect_limited(send_x, "spool write fail: ", err);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_signal);
  EXPECT_EQ(std::filesystem::file_size(spool), limited.rlim_cur) << "nothing was appended";
}

}  // namespace
