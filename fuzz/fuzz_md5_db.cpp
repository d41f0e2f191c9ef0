// Arbitrary bytes as the MD5 database file (and now and then as a hot
// journal beside it), opened as at start-up, then one store and one lookup.
//
// Oracle: every outcome is a working database or a clean run without one.
// MD5_db_create gives 0 with a connection or non-zero without one; with a
// connection, a stored row is found again with its MD5 and both times (a
// store that reports damage repairs the file, so one more try is allowed);
// without one, stores and lookups do nothing and find nothing. The row
// count never goes negative.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/context.h"
#include "core/lock.h"
#include "fuzz_program_dir.h"
#include "fuzz_support.h"
#include "md5/md5_db.h"
#include "plugin_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

kivtest::TempProgramDir* g_dir = nullptr;
constexpr const char* kMd5 = "900150983cd24fb0d6963f7d28e17f72";

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = &fuzz::start_in_program_dir();
  g_process_context.md5_db_max = 102400;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  process_context& ctx = g_process_context;
  cp_mutex_lock lock(ctx.md5_mutex, lock_unchecked);
  md5_db_destroy(&ctx.md5_db);
  md5_raw_num.store(0);

  const fs::path dir = g_dir->path("var/data");
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const bool journal = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  const std::string journal_bytes = journal ? in.ConsumeRandomLengthString(8192) : std::string();
  const uint32_t mtime = in.ConsumeIntegral<uint32_t>();
  const uint32_t ctime = in.ConsumeIntegral<uint32_t>();
  const std::string db = in.ConsumeRemainingBytesAsString();
  if (!db.empty()) write(dir / "md5_db.db", db);
  if (journal) write(dir / "md5_db.db-journal", journal_bytes);

  const int32_t rc = MD5_db_create(&ctx.md5_db, true);
  FUZZ_CHECK((rc == 0) == (ctx.md5_db != nullptr), "MD5_db_create gave %d with%s a connection", rc,
             ctx.md5_db != nullptr ? "" : "out");
  FUZZ_CHECK(md5_raw_num.load() >= 0, "row count %d", md5_raw_num.load());

  const std::string path = "/opt/fuzz/it's \"here\"/" + std::to_string(size);
  bool working = false;
  md5_row stored{};
  std::memcpy(stored.md5, kMd5, 32);
  stored.mtime = mtime;
  stored.ctime = ctime;
  stored.file.size = static_cast<int64_t>(size);
  stored.file.device = 0xFFFFFFFFFFFFFFF0ull | (mtime & 0xF);  // beyond the signed range: bits kept
  stored.file.file_id = ctime;
  stored.file.mtime_ns = static_cast<int64_t>(mtime) * 1000000000 + 123456789;
  stored.file.ctime_ns = -static_cast<int64_t>(ctime);
  stored.stored_ns = static_cast<int64_t>(size) << 20;
  for (int attempt = 0; attempt < 2 && ctx.md5_db != nullptr && !working; ++attempt) {
    md5_db_insert(path.c_str(), static_cast<uint32_t>(path.size()), stored);
    if (ctx.md5_db == nullptr) break;
    md5_row got{};
    if (md5_db_search(path.c_str(), static_cast<uint32_t>(path.size()), &got) == 0) {
      FUZZ_CHECK(fuzz::terminated(got.md5, sizeof(got.md5)), "an MD5 without terminator");
      FUZZ_CHECK(std::strcmp(got.md5, kMd5) == 0 && got.mtime == mtime && got.ctime == ctime &&
                     md5_fs_same_file(got.file, stored.file) && got.stored_ns == stored.stored_ns,
                 "the row read back is not the row stored: %s %u %u", got.md5, got.mtime, got.ctime);
      working = true;
    }
  }
  FUZZ_CHECK(working || ctx.md5_db == nullptr, "a database left open that does not keep a row");
  FUZZ_CHECK(md5_raw_num.load() >= 0, "row count %d", md5_raw_num.load());
  if (ctx.md5_db == nullptr) {
    md5_row got{};
    md5_db_insert(path.c_str(), static_cast<uint32_t>(path.size()), stored);
    FUZZ_CHECK(md5_db_search(path.c_str(), static_cast<uint32_t>(path.size()), &got) != 0,
               "a lookup without a database found a row");
  }
  return 0;
}
