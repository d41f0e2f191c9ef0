// The pipeline end to end: caphost with the real plug-in, the ETW, upload
// and host-state stand-ins in a temporary program directory; the test
// starts a shell that starts a child, and reads the spool of the upload
// stand-in.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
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
#include "e2e_os.h"
#include "e2e_support.h"
#include "reference_md5.h"
#include "schema_validator.h"
#include "test_support.h"
#include "text_pattern.h"

namespace {

namespace fs = std::filesystem;
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

json_ptr parse(const std::string& text) { return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete); }

using itest::file_content;

using itest::schema_validator;

// ---- the fixture ------------------------------------------------------------
// Each wait has its own deadline; under load one event may be lost at a full
// ring, so a child whose event does not show is started again: the duplicate
// window keeps a repeat from being reported twice.
constexpr int kDeadlineMs = 90000;
constexpr int kAttemptMs = 10000;
constexpr int kCtlTimeoutMs = 30000;

class PipelineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::set_env("KIV_LOG_LEVEL", "2");
    std::string failed;
    ASSERT_GT(itest::place_product_files(dir_.bin(), &failed), 1) << failed;
    caphost_ = (fs::path(dir_.bin()) / itest::exe_name("caphost")).string();
    ASSERT_TRUE(fs::exists(caphost_));
    for (const char* stand_in : {"mur_upload2mgr.2", "mur_host_state.3", "mur_etw.2"}) {
      bool found = false;
      for (const char* ext : {".so", ".dll"}) found = found || fs::exists(fs::path(dir_.bin()) / (std::string(stand_in) + ext));
      ASSERT_TRUE(found) << stand_in << " is not built";
    }

    sleeper_ = e2e::sleeper_source(itest::self_dir());
    ASSERT_TRUE(fs::exists(sleeper_)) << sleeper_;
    work_dir_ = dir_.path("work_dir");
    fs::create_directories(work_dir_);
    fs::create_directories(dir_.path("images"));

    // Every caphost on the machine sees every process: the test's images
    // carry a token of this run, and only they pass the white list, so the
    // counters and the duplicate window hold the test's events alone. The
    // black-listed image is on the white list too: only the black list can
    // stop it.
    const std::string token = itest::unique_token();
    for (const char* role : {"warm", "child", "blocked", "marker"}) {
      names_[role] = itest::exe_name(std::string("e2e_") + role + "_" + token);
    }
    dir_.write_file("config/cap_process_conf.ini",
                    "[system]\nprocess_hash_size=512\nmd5_hash_size=1024\nredo_hash_size=4999\n"
                    "[black_process]\ncnt=1\nblack_process_0=" + names_["blocked"] + "\n"
                    "[white_process]\ncnt=4\nwhite_process_0=" + names_["warm"] + "\nwhite_process_1=" +
                        names_["child"] + "\nwhite_process_2=" + names_["blocked"] + "\nwhite_process_3=" +
                        names_["marker"] + "\n"
                    "[nofilter_process]\ncnt=0\n[cmdline_process]\ncnt=0\n");
    dir_.write_file("config/module_switch.ini", "[switch]\nvalid=1\nset=0\netw_a=1\netw_b=0\n");
    host_ = itest::start(caphost_, {}, dir_.path("caphost.out"));
    ASSERT_NE(host_.handle, 0);
  }

  void TearDown() override {
    for (const auto& [pid, path] : child_pids_) e2e::end_pid(pid, path);
    for (auto& c : shells_) {
      if (c.handle != 0) itest::kill(c);
    }
    if (host_.handle != 0) itest::kill(host_);
  }

  // A copy of the sleeper for `role`, and its path.
  std::string image(const std::string& role) {
    const std::string path = dir_.path("images/" + names_.at(role));
    if (!fs::exists(path)) fs::copy_file(sleeper_, path);
    return path;
  }

  // Runs `child` through a shell script in the work directory; the shell's
  // command line is returned through `shell_line`, its pid added to `pids`.
  void run_through_shell(const std::string& child, std::string* shell_line, std::vector<int>* pids) {
    // One script per child, so the same child comes from the same command.
    const std::string script = dir_.path("images/run_" + fs::path(child).stem().string() + e2e::script_ext());
    std::ofstream(script, std::ios::binary) << e2e::script_text(work_dir_, child, e2e::sleeper_args());
    const auto args = e2e::shell_args(script);
    itest::child c = itest::start(e2e::shell_exe(), args, dir_.path("shell.out"));
    ASSERT_NE(c.handle, 0);
    if (shell_line != nullptr) *shell_line = e2e::started_cmdline(e2e::shell_exe(), args);
    if (pids != nullptr) pids->push_back(c.pid);
    shells_.push_back(c);
  }

  // The spooled messages (inner objects parsed) whose process_path is `path`.
  std::vector<std::pair<json_ptr, json_ptr>> messages_of(const std::string& path) {
    std::vector<std::pair<json_ptr, json_ptr>> found;
    std::istringstream lines(dir_.read_file("var/spool/upload2mgr.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      json_ptr outer = parse(line);
      if (outer == nullptr) continue;
      const cJSON* m = cJSON_GetObjectItemCaseSensitive(outer.get(), "message");
      if (!cJSON_IsString(m)) continue;
      json_ptr inner = parse(m->valuestring);
      const cJSON* p = inner ? cJSON_GetObjectItemCaseSensitive(inner.get(), "process_path") : nullptr;
      if (!cJSON_IsString(p) || path != p->valuestring) continue;
      if (const cJSON* id = cJSON_GetObjectItemCaseSensitive(inner.get(), "process_id"); cJSON_IsNumber(id)) {
        child_pids_.emplace_back(id->valueint, path);
      }
      found.emplace_back(std::move(outer), std::move(inner));
    }
    return found;
  }

  bool host_ended() { return itest::wait_exit(host_, 0) != -1; }

  // Starts `child` (again, after each attempt's time) until a message of it
  // is spooled.
  bool run_until_reported(const std::string& child, std::string* shell_line, std::vector<int>* pids) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (std::chrono::steady_clock::now() < deadline && !host_ended()) {
      run_through_shell(child, shell_line, pids);
      const auto attempt_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAttemptMs);
      while (std::chrono::steady_clock::now() < attempt_end) {
        if (!messages_of(child).empty()) return true;
        if (host_ended()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return false;
  }

  // The counter as `ctl status` gives it; false when the host gave no answer
  // (or none with that counter).
  bool counter(const std::string& name, uint64_t* value) {
    auto counters = itest::ctl_status(caphost_, dir_.path("ctl.out"), kCtlTimeoutMs);
    auto it = counters.find(name);
    if (it == counters.end()) return false;
    *value = it->second;
    return true;
  }

  // Starts `child` (again, after each attempt's time) until the plug-in's
  // counter `name` has passed `before`.
  bool run_until_counted(const std::string& child, const std::string& name, uint64_t before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (std::chrono::steady_clock::now() < deadline && !host_ended()) {
      run_through_shell(child, nullptr, nullptr);
      const auto attempt_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAttemptMs);
      while (std::chrono::steady_clock::now() < attempt_end) {
        uint64_t now = 0;
        if (counter(name, &now) && now > before) return true;
        if (host_ended()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    }
    return false;
  }

  std::string diagnostics() {
    return dir_.read_file("caphost.out") + dir_.read_file("var/log/agent/cap_process.log").substr(0, 20000);
  }

  static std::string text(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : "<missing " + std::string(key) + ">";
  }

  kivtest::TempProgramDir dir_;
  std::map<std::string, std::string> names_;
  std::string caphost_, sleeper_, work_dir_;
  itest::child host_;
  std::vector<itest::child> shells_;
  std::vector<std::pair<int, std::string>> child_pids_;
};

TEST_F(PipelineE2E, ChildOfAShellIsReportedOnceAndBlackListedImagesNever) {
  // Capture starts with the plug-in's first periodic pass, when the ETW
  // stand-in logs its source.
  itest::log_follower follower(dir_.path("var/log/agent/cap_process.log"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  bool subscribed = false;
  while (!subscribed && std::chrono::steady_clock::now() < deadline && !host_ended()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    subscribed = follower.next().find("process source: ") != std::string::npos;
  }
  ASSERT_TRUE(subscribed) << diagnostics();
  ASSERT_TRUE(run_until_reported(image("warm"), nullptr, nullptr)) << diagnostics();

  const std::string child = image("child");
  std::string shell_line;
  std::vector<int> shell_pids;
  ASSERT_TRUE(run_until_reported(child, &shell_line, &shell_pids)) << diagnostics();

  auto found = messages_of(child);
  ASSERT_EQ(found.size(), 1u);
  const cJSON* m = found[0].second.get();
  EXPECT_EQ(text(m, "process_path"), child);
  EXPECT_EQ(text(m, "process_cmd_line"), e2e::script_cmdline(child, e2e::sleeper_args()));
  EXPECT_EQ(text(m, "current_dir"), e2e::cwd_form(work_dir_));
  EXPECT_EQ(text(m, "process_user_name"), e2e::user_name());
  EXPECT_EQ(text(m, "process_md5"), kivtest::reference_md5(file_content(child)));
  const cJSON* parent_pid = cJSON_GetObjectItemCaseSensitive(m, "parent_pid");
  ASSERT_TRUE(cJSON_IsNumber(parent_pid));
  EXPECT_NE(std::find(shell_pids.begin(), shell_pids.end(), parent_pid->valueint), shell_pids.end())
      << parent_pid->valueint;
  EXPECT_EQ(text(m, "parent_pcmd_line"), shell_line);
  const cJSON* guid = cJSON_GetObjectItemCaseSensitive(m, "process_guid");
  const cJSON* pid = cJSON_GetObjectItemCaseSensitive(m, "process_id");
  ASSERT_TRUE(cJSON_IsString(guid) && cJSON_IsNumber(pid));
  EXPECT_EQ(std::stoull(guid->valuestring),
            (static_cast<uint64_t>(parent_pid->valueint) << 32) | static_cast<uint32_t>(pid->valueint));

  // Every spooled line conforms to the published schema.
  const std::string schema_text = file_content(e2e::schema_path(
      (fs::path(__FILE__).parent_path().parent_path().parent_path() / "docs" / "message.schema.json").generic_string()));
  json_ptr schema = parse(schema_text);
  ASSERT_NE(schema, nullptr) << "schema not readable";
  schema_validator validator(schema.get());
  std::istringstream lines(dir_.read_file("var/spool/upload2mgr.jsonl"));
  int checked = 0;
  for (std::string line; std::getline(lines, line); ++checked) {
    json_ptr outer = parse(line);
    ASSERT_NE(outer, nullptr) << line;
    const auto problems = validator.validate(outer.get(), schema.get());
    EXPECT_TRUE(problems.empty()) << problems.front() << "\n" << line;
  }
  EXPECT_GE(checked, 2);
  // ... and the check can fail: a missing key, a key out of order.
  json_ptr broken(cJSON_Duplicate(found[0].first.get(), true), cJSON_Delete);
  cJSON_DeleteItemFromObjectCaseSensitive(broken.get(), "seq_id");
  EXPECT_FALSE(validator.validate(broken.get(), schema.get()).empty());
  cJSON_AddStringToObject(broken.get(), "seq_id", "1");  // now after "message"
  EXPECT_FALSE(validator.validate(broken.get(), schema.get()).empty());

  // The same command again, within the window: the plug-in counts it as a
  // repeat. Then a black-listed image, counted as such. A marker started
  // last shows that nothing before it is still on its way.
  uint64_t repeats = 0;
  ASSERT_TRUE(counter("redo_events", &repeats)) << diagnostics();
  ASSERT_TRUE(run_until_counted(child, "redo_events", repeats)) << diagnostics();
  uint64_t blocked_before = 0;
  ASSERT_TRUE(counter("black_list_events", &blocked_before)) << diagnostics();
  const std::string blocked = image("blocked");
  ASSERT_TRUE(run_until_counted(blocked, "black_list_events", blocked_before)) << diagnostics();
  ASSERT_TRUE(run_until_reported(image("marker"), nullptr, nullptr)) << diagnostics();
  EXPECT_EQ(messages_of(child).size(), 1u);
  EXPECT_TRUE(messages_of(blocked).empty());
}

}  // namespace
