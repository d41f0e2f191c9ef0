// The log: entry format, levels, the sink, rotation, standard error before
// autolog_init, long messages and many writers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv_testing.h"
#include "kivbase.h"
#include "log_internal.h"
#include "test_support.h"
#include "text_pattern.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const kivtest::TextPattern kEntry(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} L(-?\d+) ([^ :]+):(\d+) (.*)$)");

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("KIV_LOG_LEVEL")) old_level_ = v;
    ASSERT_EQ(autolog_init(dir_.path("var/log/agent/cap").c_str(), 3), 0);
  }
  void TearDown() override {
    kiv_log_reset();
    if (old_level_.empty()) {
      kivtest::unset_env("KIV_LOG_LEVEL");
    } else {
      kivtest::set_env("KIV_LOG_LEVEL", old_level_.c_str());
    }
    kiv_log_reload_level();
  }
  std::string log_text(const std::string& suffix = "") const { return dir_.read_file("var/log/agent/cap.log" + suffix); }
  bool log_exists(const std::string& suffix) const { return fs::exists(dir_.path("var/log/agent/cap.log" + suffix)); }

  kivtest::TempProgramDir dir_;
  std::string old_level_;
};

TEST_F(LogTest, OneLinePerEntryInTheDocumentedLayout) {
  error_output(1, "cap_process", 42, "hello %d %s", 5, "world");
  error_output(2, "proc_base", 7, "already ends in a newline\n");
  error_output(0, "cap_process", 1, "%s", "");
  std::vector<std::string> lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 3u) << log_text();
  std::vector<std::string> m;
  ASSERT_TRUE(kEntry.full_match(lines[0], &m)) << lines[0];
  EXPECT_EQ(m[1], "1");
  EXPECT_EQ(m[2], "cap_process");
  EXPECT_EQ(m[3], "42");
  EXPECT_EQ(m[4], "hello 5 world");
  ASSERT_TRUE(kEntry.full_match(lines[1], &m)) << lines[1];
  EXPECT_EQ(m[4], "already ends in a newline");
  ASSERT_TRUE(kEntry.full_match(lines[2], &m)) << lines[2];
  EXPECT_EQ(m[4], "");
  // The file ends with exactly one newline per entry.
  std::string text = log_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(LogTest, LevelFromTheEnvironmentFiltersTheFileNotTheSink) {
  kivtest::set_env("KIV_LOG_LEVEL", "1");
  kiv_log_reload_level();
  kivtest::LogCapture capture;
  for (int level = 0; level <= 3; ++level) error_output(level, "src", level, "at level %d", level);
  std::string text = log_text();
  EXPECT_NE(text.find(" L0 src:0 at level 0"), std::string::npos);
  EXPECT_NE(text.find(" L1 src:1 at level 1"), std::string::npos);
  EXPECT_EQ(text.find("at level 2"), std::string::npos);
  EXPECT_EQ(text.find("at level 3"), std::string::npos);
  for (int level = 0; level <= 3; ++level) {
    EXPECT_TRUE(capture.contains_at(level, "src", "at level " + std::to_string(level))) << level;
  }
  std::vector<kivtest::LogCapture::Entry> entries = capture.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].line, 3);
}

TEST_F(LogTest, LevelIsReadAgainByAutologInitAndBadValuesMeanTwo) {
  struct Case {
    const char* value;
    int most;  // the least important level written
  } cases[] = {{"0", 0}, {"3", 3}, {"7", 2}, {"x", 2}, {"", 2}, {"12", 2}};
  int n = 0;
  for (const Case& c : cases) {
    kivtest::set_env("KIV_LOG_LEVEL", c.value);
    ASSERT_EQ(autolog_init(dir_.path("var/log/agent/cap").c_str(), 3), 0);
    for (int level = 0; level <= 3; ++level) error_output(level, "lv", ++n, "case %s level %d", c.value, level);
    std::string text = log_text();
    for (int level = 0; level <= 3; ++level) {
      std::string want = "case " + std::string(c.value) + " level " + std::to_string(level) + "\n";
      EXPECT_EQ(text.find(want) != std::string::npos, level <= c.most) << "KIV_LOG_LEVEL=" << c.value << " " << level;
    }
  }
}

TEST_F(LogTest, SinkGetsTheMessageWithoutTimestampAndIsRemovable) {
  {
    kivtest::LogCapture capture;
    error_output(3, "cap_process_impl", 12, "value %I64u\n", 7ULL);
    std::vector<kivtest::LogCapture::Entry> e = capture.entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, 3);
    EXPECT_EQ(e[0].source, "cap_process_impl");
    EXPECT_EQ(e[0].line, 12);
    EXPECT_EQ(e[0].message, "value 7\n");
    EXPECT_EQ(capture.messages("cap_process_impl"), std::vector<std::string>{"value 7\n"});
    EXPECT_TRUE(capture.messages("other").empty());
    capture.clear();
    EXPECT_FALSE(capture.contains("value"));
  }
  kivtest::LogCapture later;
  error_output(3, "a", 1, "one");
  EXPECT_EQ(later.count("one"), 1u);
}

TEST_F(LogTest, CreatesDirectoriesAndAppends) {
  error_output(1, "s", 1, "first");
  kiv_log_reset();
  ASSERT_EQ(autolog_init(dir_.path("var/log/agent/cap").c_str(), 3), 0);
  error_output(1, "s", 2, "second");
  std::string text = log_text();
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_LT(text.find("first"), text.find("second"));
}

TEST_F(LogTest, RotatesAtTheLimitKeepingNOldFiles) {
  kiv_log_set_rotate_limit(2000);
  const std::string pad(80, '.');
  for (int i = 0; i < 300; ++i) error_output(1, "rot", i, "entry %04d %s", i, pad.c_str());
  EXPECT_TRUE(log_exists(""));
  EXPECT_TRUE(log_exists(".1"));
  EXPECT_TRUE(log_exists(".2"));
  EXPECT_TRUE(log_exists(".3"));
  EXPECT_FALSE(log_exists(".4"));
  // Oldest to newest: .3, .2, .1, current; every line whole, no gap, the last entry last.
  std::vector<int> seq;
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    std::string text = log_text(suffix);
    EXPECT_LE(text.size(), 2000u) << suffix;
    for (const std::string& line : lines_of(text)) {
      std::vector<std::string> m;
      ASSERT_TRUE(kEntry.full_match(line, &m)) << line;
      seq.push_back(std::stoi(m[4].substr(6, 4)));
    }
  }
  ASSERT_FALSE(seq.empty());
  EXPECT_EQ(seq.back(), 299);
  for (size_t i = 1; i < seq.size(); ++i) EXPECT_EQ(seq[i], seq[i - 1] + 1);
}

TEST_F(LogTest, KeepZeroStartsAFreshFile) {
  ASSERT_EQ(autolog_init(dir_.path("var/log/agent/cap").c_str(), 0), 0);
  kiv_log_set_rotate_limit(500);
  for (int i = 0; i < 50; ++i) error_output(1, "rot", i, "entry %04d %s", i, "..........................");
  EXPECT_FALSE(log_exists(".1"));
  EXPECT_LE(log_text().size(), 500u);
  EXPECT_NE(log_text().find("entry 0049"), std::string::npos);
}

TEST_F(LogTest, ManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kEach = 400;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &go] {
      std::string pad(50 + t * 37, static_cast<char>('a' + t));
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < kEach; ++n) error_output(1, "mt", t, "T%d N%d %s", t, n, pad.c_str());
    });
  }
  go = true;
  for (std::thread& th : threads) th.join();
  std::map<std::pair<int, int>, int> seen;
  const kivtest::TextPattern body(R"(T(\d+) N(\d+) ([a-z]+))");
  for (const std::string& line : lines_of(log_text())) {
    std::vector<std::string> m, b;
    ASSERT_TRUE(kEntry.full_match(line, &m)) << line;
    ASSERT_TRUE(body.full_match(m[4], &b)) << line;
    int t = std::stoi(b[1]);
    EXPECT_EQ(b[3], std::string(50 + t * 37, static_cast<char>('a' + t)));
    ++seen[{t, std::stoi(b[2])}];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1);
}

TEST_F(LogTest, LongMessagesWholeUpToAMebibyteThenCut) {
  kivtest::LogCapture capture;
  std::string long_text(100 * 1024, 'L');
  error_output(1, "big", 1, "<%s>", long_text.c_str());
  std::string huge(3 * 1024 * 1024, 'H');
  error_output(1, "big", 2, "%s", huge.c_str());
  std::vector<std::string> m = capture.messages("big");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "<" + long_text + ">");
  EXPECT_GE(m[1].size(), 1024u * 1024u);
  EXPECT_LT(m[1].size(), huge.size());
  EXPECT_NE(m[1].find("[message cut]"), std::string::npos);
  std::vector<std::string> lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("<" + long_text + ">"), std::string::npos);
}

TEST_F(LogTest, StandardErrorBeforeInitAndAfterAFailedInit) {
  kiv_log_reset();
  testing::internal::CaptureStderr();
  error_output(1, "early", 3, "before init");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" L1 early:3 before init\n"), std::string::npos) << err;

  // A file where the log's directory should be: the open fails, logging goes on.
  dir_.write_file("blocked", "x");
  EXPECT_EQ(autolog_init(dir_.path("blocked/cap").c_str(), 1), -1);
  EXPECT_EQ(autolog_init(nullptr, 1), -1);
  EXPECT_EQ(autolog_init("", 1), -1);
  testing::internal::CaptureStderr();
  error_output(1, "early", 4, "still here");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("still here"), std::string::npos);
  // Null texts are not a crash.
  const char* volatile none = nullptr;
  testing::internal::CaptureStderr();
  error_output(1, none, 5, none, 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("(null):5 (null)"), std::string::npos) << err;
}

}  // namespace
