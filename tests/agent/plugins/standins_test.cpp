// The upload and host-state stand-ins, through their exports as the
// plug-in loads them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivbase.h"
#include "plugins/host_state_utils.h"
#include "plugins/upload2mgr.h"
#include "test_support.h"
#include "text_pattern.h"

namespace {

template <typename Fn>
Fn symbol(const char* file, const char* name) {
  // Loaded from the program directory of the test binary, before any test
  // moves it; kept for the life of the test process.
  void* module = dll_open(file);
  if (module == nullptr) return nullptr;
  void* address = dll_get_addr(module, name);
  Fn fn = nullptr;
  std::memcpy(&fn, &address, sizeof(fn));
  return fn;
}

upload2mgr_fn upload() {
  static const upload2mgr_fn fn = symbol<upload2mgr_fn>("mur_upload2mgr.2.dll", "_upload2mgr");
  return fn;
}
get_log_ctm_header_util_fn header_util() {
  static const get_log_ctm_header_util_fn fn =
      symbol<get_log_ctm_header_util_fn>("mur_host_state.3.dll", "get_log_ctm_header_util");
  return fn;
}

int32_t send(const std::string& text) { return upload()(0, text.c_str(), static_cast<uint32_t>(text.size()), 1); }

std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(content.substr(start, end - start));
  }
  EXPECT_EQ(start, content.size()) << "the spool ends inside a line";
  return lines;
}

class UploadStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(upload(), nullptr);
    dir_ = std::make_unique<kivtest::TempProgramDir>();
  }
  std::string spool() const { return dir_->read_file("var/spool/upload2mgr.jsonl"); }
  std::unique_ptr<kivtest::TempProgramDir> dir_;
};

TEST_F(UploadStandIn, EachCallIsOneLineAndRawLineBreaksAreEscaped) {
  EXPECT_EQ(send(R"({"a":1})"), 0);
  EXPECT_EQ(send("two\nlines\r\n"), 0);
  const char text[] = "cut here|not sent";
  EXPECT_EQ(upload()(0, text, 8, 1), 0);
  EXPECT_EQ(lines_of(spool()), (std::vector<std::string>{R"({"a":1})", R"(two\nlines\r\n)", "cut here"}));
}

TEST_F(UploadStandIn, BadArgumentsAndWriteFailuresAreNegative) {
  EXPECT_LT(upload()(0, nullptr, 4, 1), 0);
  EXPECT_LT(upload()(0, "x", 0, 1), 0);
  // A directory where the spool file should be: nothing can be written.
  std::filesystem::create_directories(dir_->path("var/spool/upload2mgr.jsonl"));
  EXPECT_LT(send("x"), 0);
}

TEST_F(UploadStandIn, ThreadsNeverInterleave) {
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"" +
                                 std::string(static_cast<size_t>(500 + 37 * i), 'p') + "\"}";
        if (send(text) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto lines = lines_of(spool());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> seen;
  const kivtest::TextPattern whole(R"re(\{"t":(\d),"i":(\d+),"pad":"(p+)"\})re");
  for (const auto& line : lines) {
    std::vector<std::string> m;
    ASSERT_TRUE(whole.full_match(line, &m)) << line.substr(0, 80);
    EXPECT_EQ(m[3].size(), 500u + 37u * std::stoul(m[2]));
    seen.insert(m[1] + "/" + m[2]);
  }
  EXPECT_EQ(seen.size(), lines.size());
}

// A reader may move the spool away or remove it (a log rotation, a test):
// the next line begins a new file there.
TEST_F(UploadStandIn, AMovedOrRemovedSpoolIsBegunAfresh) {
  ASSERT_EQ(send("one"), 0);
  const std::string file = dir_->path("var/spool/upload2mgr.jsonl");
  std::filesystem::rename(file, file + ".moved");
  ASSERT_EQ(send("two"), 0);
  EXPECT_EQ(dir_->read_file("var/spool/upload2mgr.jsonl.moved"), "one\n");
  EXPECT_EQ(spool(), "two\n");
  std::filesystem::remove(file);
  ASSERT_EQ(send("three"), 0);
  EXPECT_EQ(spool(), "three\n");
}

// A writer killed in the middle of a line leaves it without its newline;
// the next line must not be glued to it. Torn tails shorter and longer than
// the chunks the stand-in reads back are cut alike.
TEST_F(UploadStandIn, ATornLastLineIsCutBeforeTheNextLine) {
  for (const size_t torn : {size_t{1}, size_t{9}, size_t{200000}}) {
    SCOPED_TRACE(torn);
    dir_->write_file("var/spool/upload2mgr.jsonl", "{\"a\":1}\n{\"b\":" + std::string(torn, '2'));
    ASSERT_EQ(send(R"({"c":3})"), 0);
    EXPECT_EQ(lines_of(spool()), (std::vector<std::string>{R"({"a":1})", R"({"c":3})"}));
  }
  // Nothing whole at all: the file is emptied before the new line.
  dir_->write_file("var/spool/upload2mgr.jsonl", "{\"torn");
  ASSERT_EQ(send(R"({"d":4})"), 0);
  EXPECT_EQ(spool(), "{\"d\":4}\n");
}

// The spool may stay open between lines: what happens to the file in
// between is still seen at the next line. A torn tail appended in place is
// cut; a link put at the name is refused, its target left as it was.
TEST_F(UploadStandIn, ATornTailAppendedBetweenLinesIsCut) {
  ASSERT_EQ(send("one"), 0);
  std::ofstream(dir_->path("var/spool/upload2mgr.jsonl"), std::ios::binary | std::ios::app) << "{\"torn";
  ASSERT_EQ(send("two"), 0);
  EXPECT_EQ(spool(), "one\ntwo\n");
}

TEST_F(UploadStandIn, ALinkPutAtTheNameBetweenLinesIsRefused) {
  ASSERT_EQ(send("one"), 0);
  const std::string file = dir_->path("var/spool/upload2mgr.jsonl");
  dir_->write_file("elsewhere.txt", "kept\n");
  std::filesystem::remove(file);
  std::error_code ec;
  std::filesystem::create_symlink(dir_->path("elsewhere.txt"), file, ec);
  if (ec) GTEST_SKIP() << "no symbolic link can be made here: " << ec.message();
  EXPECT_LT(send("two"), 0);
  EXPECT_EQ(dir_->read_file("elsewhere.txt"), "kept\n");
  std::filesystem::remove(file);
  ASSERT_EQ(send("three"), 0);
  EXPECT_EQ(spool(), "three\n");
}

// Makes the spool `size` bytes long, ending in a whole line (a torn tail
// would be cut first).
void pad_to(const std::filesystem::path& file, uintmax_t size) {
  std::filesystem::resize_file(file, size - 1);
  std::ofstream(file, std::ios::binary | std::ios::app) << '\n';
}

TEST_F(UploadStandIn, RotatesBeforeTheFilePassesSixtyFourMebibytes) {
  constexpr uintmax_t kLimit = 64ull * 1024 * 1024;
  ASSERT_EQ(send("first"), 0);
  const auto file = std::filesystem::path(dir_->path("var/spool/upload2mgr.jsonl"));
  pad_to(file, kLimit - 6);  // room for one more line of 5 bytes
  ASSERT_EQ(send("12345"), 0);
  EXPECT_EQ(std::filesystem::file_size(file), kLimit);
  EXPECT_FALSE(std::filesystem::exists(dir_->path("var/spool/upload2mgr.jsonl.1")));
  ASSERT_EQ(send("after"), 0);
  EXPECT_EQ(std::filesystem::file_size(dir_->path("var/spool/upload2mgr.jsonl.1")), kLimit);
  EXPECT_EQ(spool(), "after\n");
  // A second rotation replaces the older file.
  pad_to(file, kLimit);
  ASSERT_EQ(send("third"), 0);
  EXPECT_EQ(std::filesystem::file_size(dir_->path("var/spool/upload2mgr.jsonl.1")), kLimit);
  EXPECT_EQ(spool(), "third\n");
}

TEST(HostStandIn, FillsTheHeader) {
  ASSERT_NE(header_util(), nullptr);
  EXPECT_EQ(header_util()(nullptr), -1);
  log_ctm_header first, second;
  std::memset(&first, 0x5a, sizeof(first));  // the caller does not clear it
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(header_util()(&first), 0);
  ASSERT_EQ(header_util()(&second), 0);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();

  EXPECT_TRUE(kivtest::TextPattern(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})").full_match(first.time)) << first.time;
  EXPECT_GE(first.timestamp, static_cast<uint64_t>(before));
  EXPECT_LE(second.timestamp, static_cast<uint64_t>(after));
  EXPECT_EQ(second.seq_id, first.seq_id + 1);
  // The texts are the plug-in's own, the same for the life of the process.
  EXPECT_EQ(first.host_uuid, second.host_uuid);
  EXPECT_EQ(first.ip_list, second.ip_list);
  ASSERT_NE(first.host_ip, nullptr);
  const std::string ip = first.host_ip, list = first.ip_list;
  EXPECT_EQ(list.rfind(ip, 0), 0u) << list;
  const kivtest::TextPattern ipv4_list(R"((\d{1,3}(\.\d{1,3}){3})(,\d{1,3}(\.\d{1,3}){3})*)");
  if (!list.empty()) {
    EXPECT_TRUE(ipv4_list.full_match(list)) << list;
  }
  EXPECT_EQ(list.find("127."), std::string::npos);
  EXPECT_GT(std::strlen(first.host_uuid), 0u);
}

TEST(HostStandIn, SequenceCountsAcrossThreads) {
  ASSERT_NE(header_util(), nullptr);
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < 200; ++i) {
        log_ctm_header h;
        if (header_util()(&h) == 0) got[static_cast<size_t>(t)].push_back(h.seq_id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 800u);
  EXPECT_EQ(*all.rbegin() - *all.begin(), 799u);
}

}  // namespace
