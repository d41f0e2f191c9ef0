// get_md5_info and the memory cache: hits, misses, stale entries, the
// database behind the table, the size limit, the new-file flag, eviction.
#include <cstring>
#include <filesystem>

#include "core/alloc_testing.h"
#include "core/log_testing.h"
#include "md5_fixture.h"

namespace md5test {
namespace {

// An export called before start-up answers without touching the tables.
TEST(Md5BeforeStartup, ReportsFailureWithoutTables) {
  EXPECT_FALSE(g_before_startup.ready);
  EXPECT_EQ(g_before_startup.rc, -1);
  EXPECT_EQ(g_before_startup.new_file, 0u);
}

using Md5Cache = Md5Test;

TEST_F(Md5Cache, ReadyContextWithoutLockOrTableDoesNotCrash) {
  std::string path = file("a.bin", "abc");
  th_mutex_t* mutex = g_process_context.md5_mutex.native();
  g_process_context.md5_mutex.native() = nullptr;
  EXPECT_EQ(ask(path).rc, 22);  // the lock's own code for a null lock
  g_process_context.md5_mutex.native() = mutex;

  xhash_t* table = g_process_context.md5_hash;
  g_process_context.md5_hash = nullptr;
  answer a = ask(path);  // hashed, nothing cached
  g_process_context.md5_hash = table;
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.md5, kMd5Abc);
}

TEST_F(Md5Cache, BadArguments) {
  kivtest::LogCapture log;
  std::string path = file("a.bin", "abc");
  char md5[33] = "keep";
  uint32_t flag = 0;
  EXPECT_EQ(get_md5_info(nullptr, md5, 33, &flag), -1);
  EXPECT_EQ(get_md5_info(path.c_str(), nullptr, 33, &flag), -1);
  EXPECT_EQ(get_md5_info(path.c_str(), md5, 0, &flag), -1);
  EXPECT_EQ(get_md5_info("", md5, 33, &flag), -1);
  EXPECT_EQ(log.count("param illegal"), 4u);
  EXPECT_STREQ(md5, "keep");
  EXPECT_EQ(flag, 0u);

  answer missing = ask(dir.path("files/none.bin"));
  EXPECT_EQ(missing.rc, -1);
  EXPECT_EQ(missing.md5, "");
  EXPECT_TRUE(log.contains("failed!"));
}

// One missing file's line does not hide another's; a repeat of the same
// one within the second is left out.
TEST_F(Md5Cache, EachMissingPathGetsItsOwnStatLine) {
  kivtest::LogCapture log;
  const std::string one = dir.path("files/gone-one.bin");
  const std::string two = dir.path("files/gone-two.bin");
  EXPECT_EQ(ask(one).rc, -1);
  EXPECT_EQ(ask(two).rc, -1);
  EXPECT_EQ(ask(one).rc, -1);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"stat " + one + " failed!", "stat " + two + " failed!"}));
}

TEST_F(Md5Cache, SecondAskIsAMemoryHit) {
  open_db();
  std::string path = file("fox.txt", "The quick brown fox jumps over the lazy dog");
  kivtest::LogCapture log;
  answer first = ask(path);
  EXPECT_EQ(first.rc, 0);
  EXPECT_EQ(first.md5, kMd5Fox);
  EXPECT_EQ(first.new_file, 1u);

  advance_sec(30);
  answer second = ask(path);
  EXPECT_EQ(second.rc, 0);
  EXPECT_EQ(second.md5, kMd5Fox);
  EXPECT_EQ(second.new_file, 0u);
  EXPECT_EQ(log.count("new file, need calc md5"), 1u);
  EXPECT_EQ(log.count("proc_path:" + path + ", md5:" + kMd5Fox + ", ctime: "), 1u);
  EXPECT_EQ(log.count(path + " mtime is 1600000000, ctime is "), 2u);

  md5_info* entry = nullptr;
  char md5[33];
  ASSERT_EQ(md5_hash_search(path.c_str(), md5, sizeof(md5), &entry), 0);
  EXPECT_EQ(entry->update_time, get_uptime_sec());  // refreshed by the hit
  EXPECT_EQ(entry->mtime, 1600000000u);
}

TEST_F(Md5Cache, TouchedFileIsHashedAgainAndReplaced) {
  open_db();
  std::string path = file("a.bin", "abc");
  ASSERT_EQ(ask(path).md5, kMd5Abc);
  file("a.bin", "", 1600000100);  // new content, new modification time
  kivtest::LogCapture log;
  answer a = ask(path);
  EXPECT_EQ(a.md5, kMd5Empty);
  EXPECT_EQ(a.new_file, 1u);
  EXPECT_EQ(log.count("new file, need calc md5"), 1u);
  EXPECT_EQ(xhash_count(g_process_context.md5_hash), 1u);
  EXPECT_EQ(read_row(path).md5, kMd5Empty);
  EXPECT_EQ(read_row(path).mtime, 1600000100);
  EXPECT_EQ(ask(path).new_file, 0u);
}

TEST_F(Md5Cache, DatabaseRowServesAFreshTable) {
  open_db();
  std::string path = file("a.bin", "abc");
  ASSERT_EQ(ask(path).new_file, 1u);
  fresh_memory();

  kivtest::LogCapture log;
  answer a = ask(path);  // matching times: served from the row, then held in memory
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.md5, kMd5Abc);
  EXPECT_EQ(a.new_file, 0u);
  EXPECT_EQ(log.count("new file, need calc md5"), 0u);
  EXPECT_EQ(xhash_count(g_process_context.md5_hash), 1u);
}

// A caller with a short buffer gets a cut MD5; the table keeps the whole one.
TEST_F(Md5Cache, ShortBufferServedFromTheDatabaseCachesTheWholeMd5) {
  open_db();
  std::string path = file("a.bin", "abc");
  ASSERT_EQ(ask(path).new_file, 1u);
  fresh_memory();
  char shorter[10] = "x";
  EXPECT_EQ(get_md5_info(path.c_str(), shorter, sizeof(shorter), nullptr), 0);
  EXPECT_EQ(std::string(shorter), std::string(kMd5Abc).substr(0, 9));
  answer a = ask(path);
  EXPECT_EQ(a.md5, kMd5Abc);
  EXPECT_EQ(a.new_file, 0u);  // a memory hit
}

TEST_F(Md5Cache, DatabaseRowWithOtherTimesIsHashedOnce) {
  open_db();
  std::string path = file("a.bin", "abc");
  ASSERT_EQ(ask(path).new_file, 1u);
  fresh_memory();
  file("a.bin", "The quick brown fox jumps over the lazy dog", 1600000500);

  kivtest::LogCapture log;
  answer a = ask(path);
  EXPECT_EQ(a.md5, kMd5Fox);
  EXPECT_EQ(a.new_file, 1u);
  db_row row = read_row(path);
  EXPECT_EQ(row.md5, kMd5Fox);
  EXPECT_EQ(row.mtime, 1600000500);
  EXPECT_EQ(ask(path).new_file, 0u);  // now a memory hit
  EXPECT_EQ(log.count("new file, need calc md5"), 1u);
}

// The limit holds for the file's whole size: sizes beyond 32 bits (and
// those that would read as negative 32-bit numbers) are too big too.
TEST_F(Md5Cache, SizeLimit) {
  struct size_case {
    uint64_t size;
    int32_t rc;
  };
  const size_case cases[] = {
      {52428800ull, 0},
      {52428801ull, -1},
      {2147483648ull + 1024, -1},
      {4294967296ull + 1024, -1},  // reads as 1 KiB in 32 bits
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string path = file("big.bin", "");
    std::filesystem::resize_file(path, c.size);  // sparse
    log_limits_reset_for_test();  // each case's own first line
    kivtest::LogCapture log;
    answer a = ask(path);
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.new_file, 1u);
    if (c.rc == 0) {
      EXPECT_EQ(a.md5.size(), 32u);
    } else {
      EXPECT_EQ(a.md5, "");
      EXPECT_TRUE(log.contains("file is too big, the size is " + std::to_string(c.size)));
    }
    std::filesystem::remove(path);
  }
  EXPECT_EQ(xhash_count(g_process_context.md5_hash), 1u);
}

// Devices, FIFOs, pipes, sockets and directories are refused at once:
// none is read (reading may never end), nothing is cached or stored.
TEST_F(Md5Cache, OnlyRegularFilesAreHashed) {
  open_db();
  dir.write_file("special/keep", "");
  special_files specials(dir.path("special"));
  for (const std::string& path : specials.paths) {
    SCOPED_TRACE(path);
    log_limits_reset_for_test();  // each file's own first line
    kivtest::LogCapture log;
    answer a = ask(path);
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.md5, "");
    EXPECT_EQ(a.new_file, 0u);
    EXPECT_TRUE(log.contains_at(1, "cap_process_impl", path + " is not a regular file"));
  }
  EXPECT_EQ(xhash_count(g_process_context.md5_hash), 0u);
  EXPECT_EQ(row_count(), 0);
}

// Every event of an image that cannot be hashed would say so again: a
// flood of them (an attacker running a huge or special file in a loop)
// writes the first line, then at most one a second with the count left out.
TEST_F(Md5Cache, LinesOfFilesThatCannotBeHashedAreLimited) {
  dir.write_file("special/keep", "");
  special_files specials(dir.path("special"));
  ASSERT_FALSE(specials.paths.empty());
  std::string big = file("huge.bin", "");
  std::filesystem::resize_file(big, 52428801ull);  // sparse
  struct flood {
    std::string path;
    std::string line;
  };
  const flood floods[] = {{specials.paths.front(), specials.paths.front() + " is not a regular file"},
                          {big, "file is too big, the size is 52428801"}};
  for (const flood& f : floods) {
    SCOPED_TRACE(f.line);
    log_limits_reset_for_test();
    kivtest::LogCapture log;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ask(f.path).rc, -1);
    EXPECT_EQ(log.count(f.line), 1u);
    advance_sec(1);
    EXPECT_EQ(ask(f.path).rc, -1);
    EXPECT_TRUE(log.contains("(99 like this left out) " + f.line));
  }
}

// A bare or relative name would be hashed from the agent's own current
// directory: no MD5 for it, nothing cached or stored.
TEST_F(Md5Cache, PathThatIsNotAbsoluteGetsNoMd5) {
  open_db();
  const std::string absolute = file("a.bin", "abc");
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.root());
  const std::vector<std::string> spellings =
      relative_spellings(std::filesystem::current_path().string(), "files/a.bin");
  for (const std::string& path : spellings) {
    SCOPED_TRACE(path);
    answer a = ask(path);
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.md5, "");
    EXPECT_EQ(a.new_file, 0u);
  }
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(xhash_count(g_process_context.md5_hash), 0u);
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(ask(absolute).md5, kMd5Abc);
}

TEST_F(Md5Cache, NewFileFlagIsOptionalAndNeverCleared) {
  std::string path = file("a.bin", "abc");
  char md5[33];
  EXPECT_EQ(get_md5_info(path.c_str(), md5, sizeof(md5), nullptr), 0);  // hashed
  EXPECT_EQ(get_md5_info(path.c_str(), md5, sizeof(md5), nullptr), 0);  // hit
  EXPECT_STREQ(md5, kMd5Abc);
  uint32_t flag = 1;
  EXPECT_EQ(get_md5_info(path.c_str(), md5, sizeof(md5), &flag), 0);
  EXPECT_EQ(flag, 1u);

  std::string big = file("big.bin", "");
  std::filesystem::resize_file(big, 52428801);
  EXPECT_EQ(get_md5_info(big.c_str(), md5, sizeof(md5), nullptr), -1);
}

TEST_F(Md5Cache, EntryThatCannotBeAllocatedIsNotCached) {
  open_db();
  std::string path = file("a.bin", "abc");
  kivtest::LogCapture log;
  cp_alloc_fail_once(0);
  answer a = ask(path);
  cp_alloc_fail_reset();
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.md5, kMd5Abc);
  EXPECT_EQ(a.new_file, 1u);
  EXPECT_TRUE(log.contains("malloc md5_info fail, ACTION_RETURN"));
  EXPECT_EQ(xhash_count(g_process_context.md5_hash), 0u);
  EXPECT_EQ(read_row(path).md5, kMd5Abc);  // still stored
}

// A time that does not fit in 32 bits never matches what was recorded.
TEST_F(Md5Cache, TimeBeyond32BitsIsHashedEveryTime) {
  std::string path = file("a.bin", "abc", 4294967296ll + 100);
  EXPECT_EQ(ask(path).new_file, 1u);
  EXPECT_EQ(ask(path).new_file, 1u);
}

// A table of two entries, driven through md5_hash_add as get_md5_info does.
class Md5Eviction : public Md5Test {
 protected:
  void SetUp() override {
    Md5Test::SetUp();
    g_process_context.md5_hash_size = 2;
  }
  static int32_t add(const char* path) { return md5_hash_add(path, kMd5Abc, md5_file_status{}, 0); }
  static bool held(const char* path) {
    void* value = nullptr;
    return xhash_search(g_process_context.md5_hash, path, static_cast<uint32_t>(std::strlen(path)), &value) == 0;
  }
};

TEST_F(Md5Eviction, FullTableOfRecentEntriesRefusesAndWaitsFiveSeconds) {
  ASSERT_EQ(add("/a"), 0);
  ASSERT_EQ(add("/b"), 0);
  kivtest::LogCapture log;
  advance_sec(100);
  EXPECT_EQ(add("/c"), -1);
  EXPECT_EQ(log.count("there is no node to del."), 1u);
  advance_sec(4);
  EXPECT_EQ(add("/d"), -1);  // within 5 s of the last attempt: no walk, no line
  EXPECT_EQ(log.count("there is no node to del."), 1u);
  EXPECT_EQ(log.count("reach max md5 hash node num."), 1u);
  advance_sec(1);
  EXPECT_EQ(add("/d"), -1);  // a new attempt
  EXPECT_EQ(log.count("there is no node to del."), 2u);
  EXPECT_EQ(add("/a"), 0);  // a replacement does not need room
  EXPECT_EQ(xhash_count(g_process_context.md5_hash), 2u);
}

TEST_F(Md5Eviction, EntryIdleFor601SecondsMakesRoom) {
  ASSERT_EQ(add("/a"), 0);
  ASSERT_EQ(add("/b"), 0);
  advance_sec(300);
  char md5[33];
  md5_info* entry = nullptr;
  ASSERT_EQ(md5_hash_search("/a", md5, sizeof(md5), &entry), 0);  // /a used at +300
  advance_sec(301);                                               // /b idle 601 s, /a 301 s
  kivtest::LogCapture log;
  EXPECT_EQ(add("/c"), 0);
  EXPECT_TRUE(log.contains("delete old node suc."));
  EXPECT_TRUE(held("/a"));
  EXPECT_FALSE(held("/b"));
  EXPECT_TRUE(held("/c"));
  EXPECT_EQ(xhash_count(g_process_context.md5_hash), 2u);
}

TEST_F(Md5Eviction, CallbackKeepsEntriesUsedWithin600Seconds) {
  ASSERT_EQ(add("/a"), 0);
  void* value = nullptr;
  ASSERT_EQ(xhash_search(g_process_context.md5_hash, "/a", 2, &value), 0);
  uint32_t now = static_cast<md5_info*>(value)->update_time + 600;
  EXPECT_EQ(md5_hash_evict_cb("/a", 2, value, &now), 0);
  EXPECT_TRUE(held("/a"));
  kivtest::LogCapture log;
  EXPECT_EQ(md5_hash_evict_cb(nullptr, 0, value, &now), 0);
  EXPECT_TRUE(log.contains("param illegal"));
  now += 1;
  EXPECT_EQ(md5_hash_evict_cb("/a", 2, value, &now), 1);
  EXPECT_FALSE(held("/a"));
}

TEST_F(Md5Eviction, EntryFromTheFutureCountsAsIdle) {
  ASSERT_EQ(add("/a"), 0);
  ASSERT_EQ(add("/b"), 0);
  kiv_test_clock_set_msec(kiv_test_clock_now_msec() - 50000);  // the clock went back 50 s
  EXPECT_EQ(add("/c"), 0);
  EXPECT_TRUE(held("/c"));
}

TEST_F(Md5Eviction, FullTableStillAnswersAndStores) {
  open_db();
  ASSERT_EQ(add("/a"), 0);
  ASSERT_EQ(add("/b"), 0);
  std::string path = file("c.bin", "abc");
  answer a = ask(path);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.md5, kMd5Abc);
  EXPECT_FALSE(held(path.c_str()));
  EXPECT_EQ(read_row(path).md5, kMd5Abc);
}

}  // namespace
}  // namespace md5test
