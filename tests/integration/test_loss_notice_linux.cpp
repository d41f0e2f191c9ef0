// A loss the server sees: with [upload] loss_notice = 1, events lost before
// the pipeline are told in the spool by "EVENTS_LOST" lines whose counts add
// up to what the status counters say. A host whose worker takes 50 events a
// second is flooded by a burst of starts, so that its ring overflows;
// other jobs' processes may add losses of their own, so the counts are held
// between two readings of the counters rather than to one figure.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"
#include "schema_validator.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

constexpr int kWaitMs = 60000;

using itest::file_content;

json_ptr parse(const std::string& text) { return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete); }

// Starts /bin/true over and over on a few threads while it lives.
class flood {
 public:
  explicit flood(int threads) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this] {
        while (!stop_.load()) {
          pid_t p = 0;
          char arg0[] = "true";
          char* argv[] = {arg0, nullptr};
          if (posix_spawn(&p, "/bin/true", nullptr, nullptr, argv, environ) == 0) waitpid(p, nullptr, 0);
        }
      });
    }
  }
  ~flood() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class LossNotice : public ::testing::Test {
 protected:
  // A worker that takes `throttle` events a second and a ring of 1,024.
  explicit LossNotice(int throttle = 50) : throttle_(throttle) {}

  void SetUp() override {
    std::string failed;
    ASSERT_GT(itest::place_product_files(dir_.bin(), &failed), 1) << failed;
    caphost_ = dir_.bin() + "/caphost";
    dir_.write_file("config/cap_process_conf.ini",
                    "[system]\nproc_ring_size=1024\nthrottle_iterations=" + std::to_string(throttle_) +
                        "\n[upload]\nloss_notice=1\n"
                        "[black_process]\ncnt=0\n[white_process]\ncnt=0\n[nofilter_process]\ncnt=0\n"
                        "[cmdline_process]\ncnt=0\n");
    dir_.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=1\netw_b=0\n");
    host_ = itest::start(caphost_, {}, dir_.path("caphost.out"));
    ASSERT_NE(host_.handle, 0);
  }
  void TearDown() override {
    if (host_.handle != 0) itest::kill(host_);
  }

  uint64_t lost_now() {
    auto status = itest::ctl_status(caphost_, dir_.path("ctl.out"), 10000);
    EXPECT_FALSE(status.empty()) << "no status answer";
    return status["ring_full_events"] + status["intake_drop_events"];
  }

  // The loss notices of the spool, each checked against the schema, and the
  // sum of their lost_events.
  uint64_t notices(int* count) {
    const json_ptr schema = parse(file_content(
        (fs::path(__FILE__).parent_path().parent_path().parent_path() / "docs" / "message.schema.json").string()));
    EXPECT_NE(schema, nullptr);
    const cJSON* defs = cJSON_GetObjectItemCaseSensitive(schema.get(), "$defs");
    const cJSON* loss_upload = cJSON_GetObjectItemCaseSensitive(defs, "loss_upload");
    itest::schema_validator validator(schema.get());
    uint64_t sum = 0;
    *count = 0;
    std::istringstream lines(dir_.read_file("var/spool/upload2mgr.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("EVENTS_LOST") == std::string::npos) continue;
      const json_ptr outer = parse(line);
      EXPECT_NE(outer, nullptr) << line;
      if (outer == nullptr || loss_upload == nullptr) continue;
      const auto problems = validator.validate(outer.get(), loss_upload);
      EXPECT_TRUE(problems.empty()) << problems.front() << "\n" << line;
      const cJSON* message = cJSON_GetObjectItemCaseSensitive(outer.get(), "message");
      const json_ptr inner = parse(cJSON_IsString(message) ? message->valuestring : "");
      const cJSON* lost = inner ? cJSON_GetObjectItemCaseSensitive(inner.get(), "lost_events") : nullptr;
      if (cJSON_IsNumber(lost)) sum += static_cast<uint64_t>(lost->valuedouble);
      ++*count;
    }
    return sum;
  }

  void wait_capturing() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (file_content(dir_.path("caphost.out")).find("caphost: capturing\n") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << file_content(dir_.path("caphost.out"));
      ASSERT_EQ(itest::wait_exit(host_, 0), -1) << file_content(dir_.path("caphost.out"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  int throttle_;
  kivtest::TempProgramDir dir_;
  std::string caphost_;
  itest::child host_;
};

TEST_F(LossNotice, LostEventsAreToldAndAddUpToTheCounters) {
  ASSERT_NO_FATAL_FAILURE(wait_capturing());
  // A burst far beyond what a worker of 50 events a second and a ring of
  // 1,024 take.
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([] {
      for (int i = 0; i < 800; ++i) {
        pid_t p = 0;
        char arg0[] = "true";
        char* argv[] = {arg0, nullptr};
        if (posix_spawn(&p, "/bin/true", nullptr, nullptr, argv, environ) == 0) waitpid(p, nullptr, 0);
      }
    });
  }
  for (std::thread& t : starters) t.join();

  // Whatever was lost by the first reading is told (a notice goes at most a
  // second after a loss); nothing is told that the counters do not hold.
  const uint64_t before = lost_now();
  ASSERT_GT(before, 0u) << "the burst lost nothing: no notice to look for";
  int count = 0;
  uint64_t told = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while ((told = notices(&count)) < before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const uint64_t after = lost_now();
  EXPECT_GE(told, before) << count << " notices";
  EXPECT_LE(told, after) << count << " notices";
  EXPECT_GE(count, 1);
}

// selftest names the loss: with a worker that takes one event a second and
// a flood filling the ring, the canaries that never come are told as lost
// at the full ring, with the counters' rise, and not as "nothing captured".
class SelftestLoss : public LossNotice {
 protected:
  SelftestLoss() : LossNotice(1) {}
};

TEST_F(SelftestLoss, MissingCanariesAreToldAsLostAtTheRing) {
  ASSERT_NO_FATAL_FAILURE(wait_capturing());
  std::string output;
  {
    flood starts(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the ring fills
    itest::child c = itest::start(caphost_, {"selftest", "--count", "3", "--timeout", "2"}, dir_.path("selftest.out"));
    ASSERT_NE(c.handle, 0);
    EXPECT_EQ(itest::wait_exit(c, kWaitMs), 1);
    output = file_content(dir_.path("selftest.out"));
  }
  EXPECT_NE(output.find("MISSING"), std::string::npos) << output;
  EXPECT_NE(output.find("mismatch: lost at the ring (full)"), std::string::npos) << output;
  EXPECT_EQ(output.find("mismatch: not captured\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("ring_full_events +0,"), std::string::npos) << output;
  EXPECT_NE(output.find("lost before the pipeline meanwhile: ring_full_events +"), std::string::npos) << output;
  EXPECT_EQ(output.find("nothing captured"), std::string::npos) << output;
}

}  // namespace
