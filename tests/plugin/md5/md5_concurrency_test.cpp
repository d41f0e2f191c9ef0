// Several threads ask for overlapping files while another one replaces them:
// every answer is the MD5 of one of the versions the file had, and the
// database ends holding each file's final version.
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "md5_fixture.h"

namespace md5test {
namespace {

using Md5Concurrency = Md5Test;

TEST_F(Md5Concurrency, AnswersMatchSomeVersionAndTheDatabaseEndsConsistent) {
  open_db();
  constexpr int kFiles = 3;
  constexpr int kVersions = 4;
  constexpr int kReaders = 4;
  constexpr int kAsks = 150;
  constexpr int kRewrites = 40;

  // Every version's content and its MD5, taken from a copy of its own.
  std::vector<std::string> contents;
  std::set<std::string> allowed;
  for (int v = 0; v < kVersions; ++v) {
    contents.push_back(std::string(static_cast<size_t>(1000 + 517 * v), static_cast<char>('a' + v)));
    std::string ref = file("ref" + std::to_string(v), contents.back());
    char md5[33];
    ASSERT_EQ(get_file_md5(ref.c_str(), md5, sizeof(md5)), 0);
    allowed.insert(md5);
  }
  std::vector<std::string> paths;
  for (int f = 0; f < kFiles; ++f) paths.push_back(file("f" + std::to_string(f), contents[0], 1700000000));

  // New versions appear by an atomic rename of a prepared file that already
  // has a modification time no earlier version had.
  std::atomic<bool> writing{true};
  std::vector<int> final_version(kFiles, 0);
  std::vector<int64_t> final_mtime(kFiles, 1700000000);
  std::thread writer([&] {
    for (int i = 1; i <= kRewrites; ++i) {
      int f = i % kFiles;
      int v = i % kVersions;
      std::string tmp = dir.path("files/tmp" + std::to_string(i));
      dir.write_file("files/tmp" + std::to_string(i), contents[static_cast<size_t>(v)]);
      set_mtime(tmp, 1700000000 + i);
      std::error_code ec;
      for (int tries = 0; tries < 100; ++tries) {
        std::filesystem::rename(tmp, paths[static_cast<size_t>(f)], ec);
        if (!ec) break;
        std::this_thread::yield();
      }
      if (!ec) {
        final_version[static_cast<size_t>(f)] = v;
        final_mtime[static_cast<size_t>(f)] = 1700000000 + i;
      }
      std::this_thread::yield();
    }
    writing = false;
  });

  std::atomic<int> bad{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < kAsks; ++i) {
        const std::string& path = paths[static_cast<size_t>((r + i) % kFiles)];
        char md5[33];
        int32_t rc = get_md5_info(path.c_str(), md5, sizeof(md5), nullptr);
        // A failed stat during a rename or an unreadable moment is allowed;
        // a wrong MD5 never is.
        if (rc == 0 && md5[0] != '\0') {
          answered.fetch_add(1);
          if (allowed.count(md5) == 0) bad.fetch_add(1);
        }
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(answered.load(), kReaders * kAsks / 2);

  std::vector<std::string> expected;
  for (int v = 0; v < kVersions; ++v) {
    char md5[33];
    ASSERT_EQ(get_file_md5(dir.path("files/ref" + std::to_string(v)).c_str(), md5, sizeof(md5)), 0);
    expected.push_back(md5);
  }
  for (int f = 0; f < kFiles; ++f) {
    SCOPED_TRACE(f);
    const std::string& want = expected[static_cast<size_t>(final_version[static_cast<size_t>(f)])];
    EXPECT_EQ(ask(paths[static_cast<size_t>(f)]).md5, want);
    db_row row = read_row(paths[static_cast<size_t>(f)]);
    EXPECT_EQ(row.md5, want);
    EXPECT_EQ(row.mtime, final_mtime[static_cast<size_t>(f)]);
  }
  EXPECT_EQ(row_count(), kFiles);
}

}  // namespace
}  // namespace md5test
