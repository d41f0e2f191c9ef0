// The upload stand-in: instead of a management server, every message goes
// as one line into the spool file "@/../var/spool/upload2mgr.jsonl".
//
// One mutex serialises the calls of all threads, and each line is appended
// with one system write before the lock is released, so lines never
// interleave. A process killed inside that write (a signal can cut a long
// write short) leaves a last line without its newline: every call first
// cuts such a torn tail, so the spool only ever holds whole lines. A link at
// the spool's name is refused (Linux: the file is made owner-only too).
// Where the OS lets a file held open be replaced (Linux), the spool stays
// open from one message to the next, as long as its name still names that
// very file: opening, checking and closing it for every message cost more
// than writing it. The torn-tail check is then made only when the file's
// size is not the end of the last line written here. A raw CR or LF inside a message is written as the two
// characters "\r" or "\n" (the JSON escape), so a message is always exactly
// one line; the text ends at `length` bytes or at its first NUL. Before a
// line would take the file past 64 MiB, the file is renamed to
// upload2mgr.jsonl.1 (replacing an older one) and a new one is begun.
//
// Results: 0 written; -1 bad arguments (null or empty text); -2 the spool
// path cannot be formed; -3 the spool cannot be opened; -4 the line cannot
// be written; -5 out of memory.
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "kivbase.h"
#include "line_limit.h"
#include "plugins/upload2mgr.h"
#include "private_dirs.h"
#include "spool_file.h"
#include "stand_in_lock.h"

namespace {

constexpr const char* kSource = "upload2mgr";
constexpr const char* kSpool = "@/../var/spool/upload2mgr.jsonl";
constexpr uintmax_t kRotateBytes = 64ull * 1024 * 1024;
constexpr size_t kTailChunk = 64 * 1024;

kiv_stand_in::checked_mutex spool_mutex;
// A spool that cannot be written fails every message while the cause
// lasts (a full file system): each of these lines at most once a second,
// with how many were left out.
kiv_stand_in::line_limit path_lines KIV_GUARDED_BY(spool_mutex);
kiv_stand_in::line_limit open_lines KIV_GUARDED_BY(spool_mutex);
kiv_stand_in::line_limit write_lines KIV_GUARDED_BY(spool_mutex);
kiv_stand_in::line_limit rotate_lines KIV_GUARDED_BY(spool_mutex);
kiv_stand_in::line_limit torn_lines;

// The spool kept open between calls, guarded by spool_mutex.
struct kept_spool {
  spool_os::file* file = nullptr;
  std::string path;
  int64_t end = -1;  // the size after the last line written here; -1: unknown
};
kept_spool kept;

// REQUIRES: spool_mutex held.
void drop_kept() {
  if (kept.file != nullptr) spool_os::close(kept.file);
  kept.file = nullptr;
  kept.end = -1;
}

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
void rotate_if_full(const std::filesystem::path& spool, size_t next_line) KIV_REQUIRES(spool_mutex) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(spool, ec);
  if (ec || size == 0 || size + next_line <= kRotateBytes) return;
  std::filesystem::path old = spool;
  old += ".1";
  std::filesystem::remove(old, ec);
  std::filesystem::rename(spool, old, ec);
  if (ec) KIV_LINE_LIMITED(rotate_lines, 1, kSource, "spool rotate fail: %s", ec.message().c_str());
}

// Cuts the bytes after the last newline: what is left of a line whose
// writer died in the middle of it; the size left in *length. False when the
// file cannot be read or cut.
// REQUIRES: spool_mutex held.
bool cut_torn_tail(spool_os::file* f, const char* path, int64_t* length) {
  const int64_t size = spool_os::size(f);
  *length = size;
  if (size <= 0) return size == 0;
  char last = '\n';
  if (!spool_os::read_at(f, size - 1, &last, 1)) return false;
  if (last == '\n') return true;
  std::string chunk;
  int64_t end = size;  // the bytes from `end` on hold no newline
  int64_t keep = 0;
  while (end > 0) {
    const int64_t from = end > static_cast<int64_t>(kTailChunk) ? end - static_cast<int64_t>(kTailChunk) : 0;
    chunk.resize(static_cast<size_t>(end - from));
    if (!spool_os::read_at(f, from, chunk.data(), chunk.size())) return false;
    const size_t nl = chunk.rfind('\n');
    if (nl != std::string::npos) {
      keep = from + static_cast<int64_t>(nl) + 1;
      break;
    }
    end = from;
  }
  if (!spool_os::truncate(f, keep)) return false;
  *length = keep;
  KIV_LINE_LIMITED(torn_lines, 1, kSource, "spool %s ended in a torn line: %lld bytes cut", path,
                   static_cast<long long>(size - keep));
  return true;
}

int32_t spool_write(const char* text, uint32_t length) {
  // Copied before anything else: the caller releases the text on return.
  const std::string line = spool_line(text, length);
  if (line.size() <= 1) return -1;

  kiv_stand_in::checked_lock lock(spool_mutex);
  char path[1024];
  if (dirutils_path_transform(kSpool, path, sizeof(path)) != 0) {
    KIV_LINE_LIMITED(path_lines, 1, kSource, "spool path fail");
    return -2;
  }
  const std::filesystem::path spool(path);
  int64_t size = -1;
  const bool reuse = kept.file != nullptr && kept.path == path && spool_os::still_at(kept.file, path, &size) &&
                     (size == 0 || static_cast<uintmax_t>(size) + line.size() <= kRotateBytes);
  if (!reuse) {
    drop_kept();
    std::error_code ec;
    kivbase_shared::make_private_dirs(spool.parent_path(), ec);
    rotate_if_full(spool, line.size());
    uint32_t err = 0;
    kept.file = spool_os::open_append(path, &err);
    if (kept.file == nullptr) {
      KIV_LINE_LIMITED(open_lines, 1, kSource, "spool open fail: %s, error %u", path, static_cast<unsigned>(err));
      return -3;
    }
    kept.path = path;
  }
  // A file that ends where the last line written here ended ends in its
  // newline: only another writer, or one killed, can have torn it.
  int64_t spool_size = size;
  const bool whole = (reuse && kept.end >= 0 && size == kept.end) || cut_torn_tail(kept.file, path, &spool_size);
  const bool written = whole && spool_os::append(kept.file, line.data(), line.size());
  kept.end = written && spool_size >= 0 ? spool_size + static_cast<int64_t>(line.size()) : -1;
  bool closed = true;
  if (!written || !spool_os::keep_open()) {
    closed = spool_os::close(kept.file);
    kept.file = nullptr;
    kept.end = -1;
  }
  if (!written || !closed) {
    KIV_LINE_LIMITED(write_lines, 1, kSource, "spool write fail: %s", path);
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
