// The upload stand-in: instead of a management server, every message goes
// as one line into the spool file "@/../var/spool/upload2mgr.jsonl".
//
// One mutex serialises the calls of all threads, and each line is written
// with one fwrite and flushed before the lock is released, so lines never
// interleave. A raw CR or LF inside a message is written as the two
// characters "\r" or "\n" (the JSON escape), so a message is always exactly
// one line; the text ends at `length` bytes or at its first NUL. Before a
// line would take the file past 64 MiB, the file is renamed to
// upload2mgr.jsonl.1 (replacing an older one) and a new one is begun.
//
// Results: 0 written; -1 bad arguments (null or empty text); -2 the spool
// path cannot be formed; -3 the spool cannot be opened; -4 the line cannot
// be written; -5 out of memory.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "kivbase.h"
#include "plugins/upload2mgr.h"

namespace {

constexpr const char* kSource = "upload2mgr";
constexpr const char* kSpool = "@/../var/spool/upload2mgr.jsonl";
constexpr uintmax_t kRotateBytes = 64ull * 1024 * 1024;

std::mutex spool_mutex;

// The line of one message: escaped CR/LF, terminated by a newline.
std::string spool_line(const char* text, uint32_t length) {
  std::string line;
  const size_t n = strnlen(text, length);
  line.reserve(n + 1);
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

// Renames a spool that the next line would take past the limit.
// REQUIRES: spool_mutex held.
void rotate_if_full(const std::filesystem::path& spool, size_t next_line) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(spool, ec);
  if (ec || size == 0 || size + next_line <= kRotateBytes) return;
  std::filesystem::path old = spool;
  old += ".1";
  std::filesystem::remove(old, ec);
  std::filesystem::rename(spool, old, ec);
  if (ec) error_output(1, kSource, __LINE__, "spool rotate fail: %s", ec.message().c_str());
}

int32_t spool_write(const char* text, uint32_t length) {
  // Copied before anything else: the caller releases the text on return.
  const std::string line = spool_line(text, length);
  if (line.size() <= 1) return -1;

  char path[1024];
  if (dirutils_path_transform(kSpool, path, sizeof(path)) != 0) {
    error_output(1, kSource, __LINE__, "spool path fail");
    return -2;
  }
  const std::filesystem::path spool(path);
  std::lock_guard<std::mutex> lock(spool_mutex);
  std::error_code ec;
  std::filesystem::create_directories(spool.parent_path(), ec);
  rotate_if_full(spool, line.size());
  std::FILE* file = std::fopen(path, "ab");
  if (file == nullptr) {
    error_output(1, kSource, __LINE__, "spool open fail: %s", path);
    return -3;
  }
  const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
  const bool flushed = std::fflush(file) == 0;
  const bool closed = std::fclose(file) == 0;
  if (!written || !flushed || !closed) {
    error_output(1, kSource, __LINE__, "spool write fail: %s", path);
    return -4;
  }
  return 0;
}

}  // namespace

KIV_EXTERN_C int32_t _upload2mgr(int32_t /*kind*/, const char* text, uint32_t length, int32_t /*flag*/) {
  if (text == nullptr || length == 0) return -1;
  try {
    return spool_write(text, length);
  } catch (const std::bad_alloc&) {
    return -5;
  } catch (...) {
    return -4;
  }
}
