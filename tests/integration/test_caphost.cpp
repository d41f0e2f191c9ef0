// caphost with the real plug-in: start-up sequence in the log, the status
// request through the real IPC endpoint, a clean stop, the announcement of
// the capture, one host per program directory, and selftest against the
// running host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kivtest::TempProgramDir;

// Each process start costs a second or more under Wine.
constexpr int kStartDeadlineMs = 60000;
constexpr int kCtlTimeoutMs = 30000;

struct CtlResult {
  int code = -1;
  std::string output;
};

class CaphostTest : public ::testing::Test {
 protected:
  explicit CaphostTest(size_t min_root_size = 0) : dir_(min_root_size) {}

  void SetUp() override {
    kivtest::set_env("KIV_LOG_LEVEL", "3");
    std::string failed;
    ASSERT_GT(itest::place_product_files(dir_.bin(), &failed), 1) << failed;
    caphost_ = (fs::path(dir_.bin()) / itest::exe_name("caphost")).string();
    ASSERT_TRUE(fs::exists(caphost_)) << caphost_;
  }

  void TearDown() override {
    if (host_.handle != 0) itest::kill(host_);
  }

  CtlResult ctl(const std::vector<std::string>& args) {
    CtlResult r;
    std::string out = dir_.path("ctl_" + std::to_string(++ctl_runs_) + ".out");
    std::vector<std::string> all = {"ctl"};
    all.insert(all.end(), args.begin(), args.end());
    itest::child c = itest::start(caphost_, all, out);
    if (c.handle == 0) return r;
    r.code = itest::wait_exit(c, kCtlTimeoutMs);
    if (r.code == -1) itest::kill(c);
    r.output = dir_.read_file(fs::path(out).filename().string());
    // A console program's lines end in CR LF on Windows.
    std::erase(r.output, '\r');
    return r;
  }

  // The file with Windows text-mode line ends made plain.
  std::string plain(const std::string& rel) const {
    std::string text = dir_.read_file(rel);
    std::erase(text, '\r');
    return text;
  }

  // Waits until the file (relative to the program directory's root) holds
  // `text`, or caphost ended, or the time is up.
  bool wait_for_text(const std::string& rel, const std::string& text, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (plain(rel).find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (host_.handle != 0 && itest::wait_exit(host_, 0) != -1) return plain(rel).find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Starts the host with capture on and waits until it captures.
  void start_capturing_host() {
    dir_.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=1\netw_b=0\n");
    host_ = itest::start(caphost_, {}, dir_.path("caphost.out"));
    ASSERT_NE(host_.handle, 0);
    ASSERT_TRUE(wait_for_text("caphost.out", "caphost: capturing\n", kStartDeadlineMs)) << dir_.read_file("caphost.out");
  }

  // Runs caphost selftest with the arguments; its exit code and output.
  // What the host lost before the pipeline, for a failure's message.
  std::string losses() {
    const CtlResult status = ctl({"status"});
    std::string out;
    for (const char* key : {"ring_full_events: ", "intake_drop_events: "}) {
      const size_t at = status.output.find(key);
      out += at == std::string::npos ? std::string(key) + "?" : status.output.substr(at, status.output.find('\n', at) - at);
      out += "; ";
    }
    return out;
  }

  CtlResult selftest(const std::vector<std::string>& args) {
    CtlResult r;
    const std::string out = dir_.path("selftest.out");
    std::vector<std::string> all = {"selftest"};
    all.insert(all.end(), args.begin(), args.end());
    itest::child c = itest::start(caphost_, all, out);
    if (c.handle == 0) return r;
    r.code = itest::wait_exit(c, 600000);
    if (r.code == -1) itest::kill(c);
    r.output = dir_.read_file("selftest.out");
    std::erase(r.output, '\r');
    return r;
  }

  // Asks for the status until the endpoint answers.
  CtlResult wait_for_status() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartDeadlineMs);
    CtlResult r;
    while (std::chrono::steady_clock::now() < deadline) {
      r = ctl({"status"});
      if (r.code == 0) return r;
      if (itest::wait_exit(host_, 0) != -1) break;  // caphost ended
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return r;
  }

  TempProgramDir dir_;
  std::string caphost_;
  itest::child host_;
  int ctl_runs_ = 0;
};

// Each needle must follow the one before it in `text`.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const std::string& n : needles) {
    size_t found = text.find(n, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << n;
    if (found == std::string::npos) return;
    at = found + n.size();
  }
}

TEST_F(CaphostTest, StartsThePluginAnswersStatusAndStopsCleanly) {
  dir_.write_file("config/cap_process_conf.ini",
                  "[system]\nprocess_hash_size=100\nmd5_hash_size=200\nredo_hash_size=300\n"
                  "[black_process]\ncnt=1\nblack_process_0=blocked.exe\n"
                  "[white_process]\ncnt=0\n[nofilter_process]\ncnt=0\n[cmdline_process]\ncnt=0\n");
  // Capture switched off: no events, so every counter stays 0.
  dir_.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=0\netw_b=0\n");

  host_ = itest::start(caphost_, {}, dir_.path("caphost.out"));
  ASSERT_NE(host_.handle, 0);

  CtlResult status = wait_for_status();
  ASSERT_EQ(status.code, 0) << status.output << dir_.read_file("caphost.out");
  EXPECT_EQ(status.output,
            "0 recv_succ\n"
            "====dump_run_status\nexec_event: 0\nexec_upload: 0\nexec_upload_err: 0\ncmd_miss: 0\nexe_miss: 0\n"
            "status_miss: 0\nblack_list_events: 0\nwhite_list_events: 0\nvip_list_events: 0\nself_events:0\n"
            "redo_events: 0\nredo hash used: 0\nmd5 hash used: 0\nproc hash used: 0\nmd5_raw_num: 0\n"
            "ring_full_events: 0\nintake_drop_events: 0\nimage_md5_unverified: 0\nmd5_db_skipped: 0\nno_header_events: 0\n");

  CtlResult bad = ctl({"cmd", "9"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.output.find("1 error cmd"), std::string::npos) << bad.output;

  bool asked = itest::request_stop(host_);
  if (itest::graceful_stop_required()) {
    ASSERT_TRUE(asked);
    EXPECT_EQ(itest::wait_exit(host_, 15000), 0) << dir_.read_file("caphost.out");
  } else {
    int code = asked ? itest::wait_exit(host_, 5000) : -1;
    if (code == -1) {
      std::printf("caphost did not stop on request (asked: %d); terminating it\n", asked ? 1 : 0);
      itest::kill(host_);
    } else {
      EXPECT_EQ(code, 0);
    }
  }

  // The lines before the plug-in opens its own log go to the host's log.
  std::string log = dir_.read_file("var/log/agent/caphost.log") +
                    itest::log_with_rotated(dir_.path("var/log/agent/cap_process.log"));
  expect_in_order(log, {
                           "poll to cap_process.",
                           "cap_work_thread_func start.",
                           "=initialize_log",
                           "initialize_log success. ret: 0",
                           "initialize_ipc_handler success. ret: 0",
                           "create md5_hash. success.",
                           "create white_list success.",
                           "MD5_db_create success. ret: 0",
                           "mutex_init fork success. ret: 0",
                           "reg_module success. ret: 0",
                           "stream_pipe_build success. ret: 0",
                           "initialize_resource success. ret: 0",
                           "ini_file_load success.",
                           "hash size: proc[100] md5[200] redo[300]",
                           "initialize_black_list success. ret: 0",
                           "initialize_white_list success. ret: 0",
                           "initialize_vip_list success. ret: 0",
                           "initialize_cmdline_process success. ret: 0",
                           "initialize_config success. ret: 0",
                           "initialize cap_process proc success. ret: 0",
                       });
  // The endpoint serves from step 4 on, so the dump may come before the
  // later steps' lines.
  EXPECT_NE(log.find("====dump_run_status"), std::string::npos);
  EXPECT_EQ(log.find("ACTION_"), std::string::npos) << "no step failed";
}

TEST_F(CaphostTest, SaysCapturingOnceTheSubscriptionRuns) {
  dir_.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=1\netw_b=0\n");
  host_ = itest::start(caphost_, {}, dir_.path("caphost.out"));
  ASSERT_NE(host_.handle, 0);
  ASSERT_TRUE(wait_for_text("caphost.out", "caphost: capturing\n", kStartDeadlineMs)) << dir_.read_file("caphost.out");
  const std::string out = plain("caphost.out");
  expect_in_order(out, {"capture starts", "caphost: capturing\n"});
  EXPECT_EQ(out.find("capturing"), out.find("caphost: capturing\n") + 9) << "said once, and only then: " << out;
}

TEST_F(CaphostTest, ASecondHostInTheSameProgramDirectoryIsRefused) {
  dir_.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=0\netw_b=0\n");
  host_ = itest::start(caphost_, {}, dir_.path("caphost.out"));
  ASSERT_NE(host_.handle, 0);
  ASSERT_EQ(wait_for_status().code, 0) << dir_.read_file("caphost.out");

  itest::child second = itest::start(caphost_, {"--follow"}, dir_.path("second.out"));
  ASSERT_NE(second.handle, 0);
  const int code = itest::wait_exit(second, kStartDeadlineMs);
  if (code == -1) itest::kill(second);
  EXPECT_EQ(code, 3);
  const std::string refused = dir_.read_file("second.out");
  EXPECT_NE(refused.find("already running"), std::string::npos) << refused;
  EXPECT_NE(refused.find("caphost.lock"), std::string::npos) << refused;

  // ctl is no host: it still talks to the first.
  EXPECT_EQ(ctl({"status"}).code, 0);

  // The lock goes with its holder, however that ends.
  itest::kill(host_);
  host_ = itest::start(caphost_, {}, dir_.path("third.out"));
  ASSERT_NE(host_.handle, 0);
  EXPECT_EQ(wait_for_status().code, 0) << dir_.read_file("third.out");
}

// The lines of `text` that contain `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    at = nl + 1;
  }
  return out;
}

// A configuration with empty lists and a duplicate window of `redo` keys.
// The worker without its throttle and the largest ring: on a machine whose
// other jobs start thousands of processes a second, a throttled worker falls
// behind them and the ring drops canaries with their events.
std::string no_lists_config(int redo) {
  return "[system]\nredo_hash_size=" + std::to_string(redo) +
         "\nthrottle_iterations=0\nproc_ring_size=65536\n"
         "[black_process]\ncnt=0\n[white_process]\ncnt=0\n[nofilter_process]\ncnt=0\n[cmdline_process]\ncnt=0\n";
}

// The selftest's output names `count` canaries, each captured correctly.
void expect_canaries_correct(const std::string& output, size_t count) {
  const std::vector<std::string> canaries = lines_with(output, "canary cst");
  ASSERT_EQ(canaries.size(), count) << output;
  for (const std::string& line : canaries) {
    EXPECT_NE(line.find(", correct"), std::string::npos) << line << "\n" << output;
  }
}

TEST_F(CaphostTest, SelftestFindsEveryCanaryWithItsTrueFields) {
  // No duplicate window, no lists: nothing configured stops a canary.
  dir_.write_file("config/cap_process_conf.ini",
                  no_lists_config(0));
  ASSERT_NO_FATAL_FAILURE(start_capturing_host());
  // Canaries live long enough for the reader on a busy machine.
  const CtlResult r = selftest({"--count", "8", "--linger", "1500", "--timeout", "30"});
  SCOPED_TRACE("the host lost before the pipeline: " + losses());
  ASSERT_NO_FATAL_FAILURE(expect_canaries_correct(r.output, 8u));
  for (const char* kind : {"(short-lived)", "(directory with spaces and non-ASCII letters)", "(chain, depth 3)"}) {
    EXPECT_NE(r.output.find(kind), std::string::npos) << kind;
  }
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_FALSE(lines_with(r.output, "; latency median ").empty()) << r.output;
  EXPECT_TRUE(lines_with(r.output, "captured ").size() >= 1u);
}

// The selftest's own command line, its canaries' parent's, of 1024 bytes
// (leading zeros of --linger make it so): more than the event and the
// process record keep, so the check must expect it as the plug-in cuts it.
TEST_F(CaphostTest, SelftestExpectsALongParentCommandLineAsThePluginCutsIt) {
  dir_.write_file("config/cap_process_conf.ini",
                  no_lists_config(0));
  ASSERT_NO_FATAL_FAILURE(start_capturing_host());
  std::vector<std::string> args = {"selftest", "--count", "2", "--linger", "1500", "--timeout", "30"};
  const size_t plain = itest::command_line(caphost_, args).size();
  ASSERT_LT(plain, 1024u);
  args[4] = std::string(1024 - plain, '0') + args[4];
  ASSERT_EQ(itest::command_line(caphost_, args).size(), 1024u);
  const CtlResult r = selftest(std::vector<std::string>(args.begin() + 1, args.end()));
  ASSERT_NO_FATAL_FAILURE(expect_canaries_correct(r.output, 2u));
  EXPECT_EQ(r.code, 0) << r.output;
}

// A program directory whose path alone is near the 204 bytes of each
// command line the duplicate filter keys on: what tells the canaries apart
// must still lie within them, or all but the first look like repeats.
class CaphostLongDirTest : public CaphostTest {
 protected:
  CaphostLongDirTest() : CaphostTest(180) {}
};

TEST_F(CaphostLongDirTest, SelftestCanariesPassTheDuplicateFilter) {
  // A link would leave the image path the link's target: the host must be
  // a file of its own here.
  const fs::path host(caphost_);
  if (fs::is_symlink(host)) {
    const fs::path target = fs::read_symlink(host);
    fs::remove(host);
    fs::copy_file(target, host);
  }
  ASSERT_GE(fs::canonical(host).string().size(), 190u);
  dir_.write_file("config/cap_process_conf.ini",
                  no_lists_config(300));
  ASSERT_NO_FATAL_FAILURE(start_capturing_host());
  const CtlResult r = selftest({"--count", "8", "--linger", "1500", "--timeout", "30"});
  SCOPED_TRACE("the host lost before the pipeline: " + losses());
  ASSERT_NO_FATAL_FAILURE(expect_canaries_correct(r.output, 8u));
  EXPECT_EQ(r.code, 0) << r.output;
}

TEST_F(CaphostTest, SelftestSaysWhichConfiguredListStopsItsCanaries) {
  const std::string image = itest::exe_name("caphost");
  dir_.write_file("config/cap_process_conf.ini", "[system]\nredo_hash_size=0\n[black_process]\ncnt=1\nblack_process_0=" +
                                                     image + "\n[white_process]\ncnt=0\n[nofilter_process]\ncnt=0\n"
                                                     "[cmdline_process]\ncnt=0\n");
  ASSERT_NO_FATAL_FAILURE(start_capturing_host());
  const CtlResult r = selftest({"--count", "2", "--timeout", "3"});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_EQ(lines_with(r.output, "MISSING").size(), 2u) << r.output;
  EXPECT_EQ(lines_with(r.output, "mismatch: not captured, as configured: \"" + image + "\" is on the configured black list")
                .size(),
            2u)
      << r.output;
  EXPECT_FALSE(lines_with(r.output, "captured 0/2 started").empty()) << r.output;
}

}  // namespace
