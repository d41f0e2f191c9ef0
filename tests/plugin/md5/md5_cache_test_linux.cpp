// The cache never serves the MD5 of content a file no longer has: a rewrite
// of the same size with its modification time put back, within the very
// tick of the file system's clock that stamped the first content (so that
// even the change time to the nanosecond is the same) or later in that
// second, neither from memory nor from the database after a restart; and a
// row written before the file's identity was stored is verified once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "md5_fixture.h"
#include "reference_md5.h"

namespace md5test {
namespace {

class Md5Rewrite : public Md5Test {
 protected:
  // Writes `content` over the file (same size), then puts its access and
  // modification times back to those of `was`.
  static void rewrite(const std::string& path, const std::string& content, const struct stat& was) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    ::close(fd);
    const timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static struct stat status(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  }
};

// A rewrite in the tick that stamped the first content shows nothing to the
// status: the entry, stored within the second of that change, is hashed
// again. Tried until both writes fall in one tick (the clock ticks every few
// milliseconds; the hash of a small file takes microseconds).
TEST_F(Md5Rewrite, RewriteInTheSameTickWithItsTimePutBackIsHashedAgain) {
  // The real clock: an entry stored now is within the second of the change.
  kivtest::wall_clock_run_ahead_ns(0);
  open_db();
  bool same_tick = false;
  for (int attempt = 0; attempt < 200 && !same_tick; ++attempt) {
    const std::string path = file("tick" + std::to_string(attempt) + ".bin", "abc");
    const struct stat first = status(path);
    ASSERT_EQ(ask(path).md5, kMd5Abc);
    rewrite(path, "xyz", first);
    const struct stat second = status(path);
    same_tick = second.st_ctim.tv_sec == first.st_ctim.tv_sec && second.st_ctim.tv_nsec == first.st_ctim.tv_nsec;
    const answer again = ask(path);
    EXPECT_EQ(again.md5, kivtest::reference_md5("xyz")) << "attempt " << attempt << (same_tick ? ", same tick" : "");
    EXPECT_EQ(again.new_file, 1u);
    // Nor does the row the database now holds give the old content after a restart.
    fresh_memory();
    EXPECT_EQ(ask(path).md5, kivtest::reference_md5("xyz"));
    if (HasFailure()) return;
  }
  if (!same_tick) GTEST_SKIP() << "no two writes fell in one tick of the file system's clock";
}

// Later in the same second the change time differs in its nanoseconds: the
// memory entry and, after a restart, the row are not served.
TEST_F(Md5Rewrite, RewriteLaterInTheSameSecondIsSeenToTheNanosecond) {
  open_db();
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string path = file("later" + std::to_string(attempt) + ".bin", "abc");
    const struct stat first = status(path);
    ASSERT_EQ(ask(path).md5, kMd5Abc);
    ASSERT_EQ(ask(path).new_file, 0u);  // a memory hit while unchanged
    // Past the tick that stamped the first content.
    while (status(path).st_ctim.tv_nsec == first.st_ctim.tv_nsec) {
      ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    }
    rewrite(path, "xyz", first);
    const struct stat second = status(path);
    ASSERT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    if (second.st_ctim.tv_sec != first.st_ctim.tv_sec) continue;  // a second boundary fell between
    EXPECT_EQ(ask(path).md5, kivtest::reference_md5("xyz"));
    fresh_memory();
    rewrite(path, "abc", first);  // back to the first content: the row of "xyz" must not serve it
    EXPECT_EQ(ask(path).md5, kMd5Abc);
    return;
  }
  GTEST_SKIP() << "every attempt crossed a second boundary";
}

// A row of a database written before the file's identity was kept (the
// table's four columns alone) is hashed once at its first use and then
// stored with it: served from then on, also after a restart.
TEST_F(Md5Rewrite, RowWithoutTheFileIdentityIsVerifiedOnceThenServed) {
  const std::string path = file("old.bin", "abc");
  std::filesystem::create_directories(std::filesystem::path(db_path()).parent_path());
  const struct stat st = status(path);
  // The old row claims another content with the file's own times.
  run_sql(db_path(), std::string(
                         "CREATE TABLE PATH_MD5(PATH VARCHAR(1025) PRIMARY KEY NOT NULL,MD5 VARCHAR(33) NOT NULL,"
                         "MTIME INTEGER NOT NULL,CTIME INTEGER NOT NULL);") +
                         "INSERT INTO PATH_MD5 VALUES('" + path + "', '" + kMd5Fox + "', " +
                         std::to_string(st.st_mtim.tv_sec) + ", " + std::to_string(st.st_ctim.tv_sec) + ");");
  open_db();
  EXPECT_EQ(md5_raw_num.load(), 1);
  const answer first = ask(path);
  EXPECT_EQ(first.md5, kMd5Abc);
  EXPECT_EQ(first.new_file, 1u);
  EXPECT_EQ(read_row(path).md5, kMd5Abc);
  fresh_memory();
  const answer second = ask(path);
  EXPECT_EQ(second.md5, kMd5Abc);
  EXPECT_EQ(second.new_file, 0u);  // served from the row written with the identity
  // The old columns are still there and read as they always were.
  EXPECT_EQ(read_row(path).mtime, st.st_mtim.tv_sec);
}

// Another file renamed over the path with the same size and times (a copy
// made with its times) is another file: not served the MD5 of the first.
TEST_F(Md5Rewrite, FileRenamedOverWithTheSameSizeAndTimesIsHashed) {
  open_db();
  const std::string path = file("swap.bin", "abc");
  ASSERT_EQ(ask(path).md5, kMd5Abc);
  const std::string other = file("swap.other", "xyz");
  const struct stat st = status(path);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(ask(path).md5, kivtest::reference_md5("xyz"));
}

}  // namespace
}  // namespace md5test
