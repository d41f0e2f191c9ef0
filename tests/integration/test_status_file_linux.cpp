// `ctl status` against the real host when the status file cannot be
// replaced: var/run is a small tmpfs in a mount namespace of the test's
// own, filled to the last page. ctl must not print the text an earlier
// request left there as the counters of now.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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

struct ctl_run {
  int code = -1;
  std::string output;
};

class StatusFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace keeps the mount from everyone else and ends with the
    // test process, however it ends.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "the kernel refused a mount namespace: " << strerror(errno);
    }
    std::string failed;
    ASSERT_GT(itest::place_product_files(dir_.bin(), &failed), 1) << failed;
    caphost_ = dir_.bin() + "/caphost";
    run_ = dir_.path("var/run");
    fs::create_directories(run_);
    if (::mount("tmpfs", run_.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    }
    mounted_ = true;
  }

  void TearDown() override {
    if (host_.handle != 0) itest::kill(host_);
    if (mounted_) ::umount2(run_.c_str(), MNT_DETACH);
  }

  ctl_run ctl_status() {
    ctl_run r;
    const std::string out = dir_.path("ctl_" + std::to_string(++runs_) + ".out");
    itest::child c = itest::start(caphost_, {"ctl", "status"}, out);
    if (c.handle == 0) return r;
    r.code = itest::wait_exit(c, kWaitMs);
    if (r.code == -1) itest::kill(c);
    std::ifstream in(out, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    r.output = s.str();
    return r;
  }

  // Writes into the tmpfs until no page is left; false when it never fills.
  bool fill() {
    const int fd = ::open((run_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> chunk(4096, 'x');
    bool full = false;
    for (int i = 0; i < 1024 && !full; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) full = errno == ENOSPC;
    }
    ::close(fd);
    return full;
  }

  kivtest::TempProgramDir dir_;
  std::string caphost_, run_;
  bool mounted_ = false;
  itest::child host_;
  int runs_ = 0;
};

TEST_F(StatusFile, AFileThatCannotBeWrittenIsCalledStaleNotShown) {
  dir_.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=0\netw_b=0\n");
  host_ = itest::start(caphost_, {}, dir_.path("caphost.out"));
  ASSERT_NE(host_.handle, 0);
  ctl_run r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while ((r = ctl_status()).code != 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(itest::wait_exit(host_, 0), -1) << "caphost ended: " << dir_.read_file("caphost.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(r.code, 0) << r.output;
  ASSERT_NE(r.output.find("exec_event: "), std::string::npos) << r.output;

  ASSERT_TRUE(fill()) << "the tmpfs did not fill";
  r = ctl_status();
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_EQ(r.output.find("exec_event"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("status file " + run_ + "/cap_process.status is stale"), std::string::npos) << r.output;
  // The plug-in's side says why.
  EXPECT_NE(dir_.read_file("var/log/agent/cap_process.log").find("status_output: write of"), std::string::npos);

  // Space again: the next request is answered as before.
  fs::remove(run_ + "/filler");
  r = ctl_status();
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("exec_event: "), std::string::npos) << r.output;
}

}  // namespace
