// The upload stand-in: instead of a management server, every message goes
// as one line into the spool file "@/../var/spool/upload2mgr.jsonl".
//
// One mutex serialises the calls of all threads, and each line is written
// with one unbuffered fwrite (one write to the system) before the lock is
// released, so lines never interleave and each is in the file when the
// call returns. The spool stays open between calls where the OS lets others
// rename or remove an open file (spool_os.h); a stat of its path at each
// call sees it renamed, removed or replaced (then it is opened again) and
// gives its size for the rotation. A raw CR or LF inside a message is
// written as the two characters "\r" or "\n" (the JSON escape), so a
// message is always exactly one line; the text ends at `length` bytes or at
// its first NUL. Before a line would take the file past 64 MiB, the file is
// renamed to upload2mgr.jsonl.1 (replacing an older one) and a new one is
// begun.
//
// Results: 0 written; -1 bad arguments (null or empty text); -2 the spool
// path cannot be formed; -3 the spool cannot be opened; -4 the line cannot
// be written; -5 out of memory.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "kivbase.h"
#include "plugins/upload2mgr.h"
#include "spool_os.h"

namespace {

constexpr const char* kSource = "upload2mgr";
constexpr const char* kSpool = "@/../var/spool/upload2mgr.jsonl";
constexpr uintmax_t kRotateBytes = 64ull * 1024 * 1024;

std::mutex spool_mutex;

// The spool as last opened. Guarded by spool_mutex.
struct open_spool {
  std::string path;
  std::FILE* file = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;

  void close() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
  }
};
open_spool g_spool;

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
// REQUIRES: spool_mutex held, the spool closed.
void rotate(const std::filesystem::path& spool) {
  std::error_code ec;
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
  struct stat st {};
  const bool exists = ::stat(path, &st) == 0;
  if (g_spool.file != nullptr &&
      (g_spool.path != path || !exists || st.st_dev != g_spool.dev || st.st_ino != g_spool.ino)) {
    g_spool.close();
  }
  if (exists && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uintmax_t>(st.st_size) + line.size() > kRotateBytes) {
    g_spool.close();
    rotate(spool);
  }
  if (g_spool.file == nullptr) {
    std::error_code ec;
    std::filesystem::create_directories(spool.parent_path(), ec);
    std::FILE* file = spool_open(path);
    if (file == nullptr) {
      error_output(1, kSource, __LINE__, "spool open fail: %s", path);
      return -3;
    }
    // Unbuffered: each line goes to the system in one write.
    std::setvbuf(file, nullptr, _IONBF, 0);
    struct stat opened {};
    if (::fstat(fileno(file), &opened) == 0) {
      g_spool.dev = opened.st_dev;
      g_spool.ino = opened.st_ino;
    }
    g_spool.file = file;
    g_spool.path = path;
  }
  if (std::fwrite(line.data(), 1, line.size(), g_spool.file) != line.size()) {
    g_spool.close();  // opened afresh by the next call
    error_output(1, kSource, __LINE__, "spool write fail: %s", path);
    return -4;
  }
  if (!spool_stays_open()) g_spool.close();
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
