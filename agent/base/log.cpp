// The log: one line per entry, to "<path>.log" after autolog_init and to
// standard error before it, rotated by size.
//
// Locks: LogState::mu guards the file, its name, size and rotation settings;
// it is held while one entry is written, so entries never interleave. The
// sink has its own recursive mutex, held while the sink runs: a sink may log
// (re-entry on the same thread), and kiv_log_set_sink returns only when no
// other thread is still inside the old sink. The two are never held together.
// Formatting happens before either lock is taken.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "format.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "log_internal.h"
#include "shared/stand_in_lock.h"
#include "sys.h"

namespace {

constexpr uint64_t kDefaultRotateBytes = 10ULL * 1024 * 1024;
constexpr int kMaxKeep = 99;
constexpr int kDefaultLevel = 2;
// Longer messages are cut, with a marker, to keep one entry within reason.
constexpr size_t kMaxMessage = 1024 * 1024;
constexpr char kCutMarker[] = " [message cut]";

struct LogState {
  kiv_stand_in::checked_mutex mu;
  std::FILE* file KIV_GUARDED_BY(mu) = nullptr;  // null: standard error (or the file could not be opened)
  std::string path KIV_GUARDED_BY(mu);           // "<path>.log"; empty before autolog_init
  int keep KIV_GUARDED_BY(mu) = 0;
  uint64_t size KIV_GUARDED_BY(mu) = 0;          // bytes in the current file
  uint64_t rotate_at KIV_GUARDED_BY(mu) = kDefaultRotateBytes;
  uint64_t limit KIV_GUARDED_BY(mu) = kDefaultRotateBytes;
};

// Never destroyed: threads may still log while the process exits.
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

std::atomic<int> g_level{-1};  // -1: not read yet

kiv_stand_in::checked_recursive_mutex& sink_mutex() {
  static auto* m = new kiv_stand_in::checked_recursive_mutex;
  return *m;
}
std::atomic<bool> g_sink_set{false};
kiv_log_sink_fn g_sink_fn KIV_GUARDED_BY(sink_mutex()) = nullptr;
void* g_sink_arg KIV_GUARDED_BY(sink_mutex()) = nullptr;

int read_level_env() {
  const char* v = std::getenv("KIV_LOG_LEVEL");
  if (v == nullptr || v[0] < '0' || v[0] > '3' || v[1] != '\0') return kDefaultLevel;
  return v[0] - '0';
}

int level_threshold() {
  int l = g_level.load(std::memory_order_relaxed);
  if (l < 0) {
    l = read_level_env();
    g_level.store(l, std::memory_order_relaxed);
  }
  return l;
}

std::string numbered(const std::string& path, int n) { return path + "." + std::to_string(n); }

// REQUIRES: s.mu held, s.file open.
void rotate_locked(LogState& s) KIV_REQUIRES(s.mu) {
  std::fclose(s.file);
  s.file = nullptr;
  if (s.keep > 0) {
    kivbase::sys::remove_file(numbered(s.path, s.keep));
    for (int i = s.keep - 1; i >= 1; --i) {
      std::string from = numbered(s.path, i);
      if (kivbase::sys::file_exists(from)) kivbase::sys::rename_over(from, numbered(s.path, i + 1));
    }
    kivbase::sys::rename_over(s.path, numbered(s.path, 1));
  } else {
    kivbase::sys::remove_file(s.path);
  }
  s.file = kivbase::sys::open_append(s.path);
  s.size = kivbase::sys::file_size(s.path);
  // When the old file could not be moved away (held open elsewhere), try
  // again only after another full limit instead of at every entry.
  s.rotate_at = s.size >= s.limit ? s.size + s.limit : s.limit;
}

void write_entry(const std::string& text) {
  LogState& s = state();
  kiv_stand_in::checked_lock lock(s.mu);
  if (s.file == nullptr && !s.path.empty()) {
    s.file = kivbase::sys::open_append(s.path);
    if (s.file != nullptr) {
      s.size = kivbase::sys::file_size(s.path);
      s.rotate_at = s.limit;
    }
  }
  if (s.file == nullptr) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return;
  }
  if (s.size > 0 && s.size + text.size() > s.rotate_at) {
    rotate_locked(s);
    if (s.file == nullptr) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      return;
    }
  }
  size_t n = std::fwrite(text.data(), 1, text.size(), s.file);
  if (std::fflush(s.file) != 0 || n != text.size()) std::clearerr(s.file);  // dropped: never fail the caller
  s.size += n;
}

void call_sink(int32_t level, const char* source, int32_t line, const char* message) {
  kiv_stand_in::checked_recursive_lock lock(sink_mutex());
  if (g_sink_fn != nullptr) g_sink_fn(g_sink_arg, level, source, line, message);
}

void emit(int32_t level, const char* source, int32_t line, const char* message, size_t len, bool to_output) {
  if (g_sink_set.load(std::memory_order_acquire)) call_sink(level, source, line, message);
  if (!to_output) return;
  kivbase::sys::LocalTime t = kivbase::sys::local_time_now();
  char head[128];
  int n = std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d L%d ", t.year, t.month, t.day,
                        t.hour, t.minute, t.second, t.millisecond, static_cast<int>(level));
  std::string text;
  text.reserve(static_cast<size_t>(n > 0 ? n : 0) + std::strlen(source) + 16 + len);
  text.append(head, n > 0 ? static_cast<size_t>(n) : 0);
  text.append(source);
  text.push_back(':');
  text.append(std::to_string(line));
  text.push_back(' ');
  text.append(message, len);
  if (len == 0 || message[len - 1] != '\n') text.push_back('\n');
  write_entry(text);
}

}  // namespace

namespace {

// A log call leaves the caller's failure cause (errno, the last-error slot)
// as it found it, so a caller may log before it reports the cause.
struct KeepLastError {
  int saved_errno = errno;
  uint32_t saved = kivbase::sys::last_error();
  KeepLastError() = default;
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;
  ~KeepLastError() {
    kivbase::sys::set_last_error(saved);
    errno = saved_errno;
  }
};

}  // namespace

KIV_EXTERN_C void error_output(int32_t level, const char* source, int32_t line, const char* format, ...) {
  // A line below a level already read, with no sink, leaves at once (most
  // trace lines): nothing it does can touch the caller's error.
  const int known_level = g_level.load(std::memory_order_relaxed);
  if (known_level >= 0 && level > known_level && !g_sink_set.load(std::memory_order_acquire)) return;
  const KeepLastError keep_last_error;
  const bool to_output = level <= level_threshold();
  if (!to_output && !g_sink_set.load(std::memory_order_acquire)) return;
  if (source == nullptr) source = "(null)";
  if (format == nullptr) format = "(null)";

  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  try {
    char small[1024];
    size_t n = kivbase::format_to(small, sizeof small, format, ap);
    if (n < sizeof small) {
      emit(level, source, line, small, n, to_output);
    } else {
      size_t keep = n < kMaxMessage ? n : kMaxMessage;
      std::string big(keep + 1, '\0');
      kivbase::format_to(big.data(), big.size(), format, again);
      big.resize(keep);
      if (n > kMaxMessage) big.append(kCutMarker);
      emit(level, source, line, big.c_str(), big.size(), to_output);
    }
  } catch (...) {
    // Out of memory (or a throwing sink): the entry is lost, the caller goes on.
  }
  va_end(again);
  va_end(ap);
}

KIV_EXTERN_C int32_t autolog_init(const char* path, int32_t keep) {
  if (path == nullptr || *path == '\0') {
    error_output(1, "kivbase", __LINE__, "autolog_init: no path");
    return -1;
  }
  g_level.store(read_level_env(), std::memory_order_relaxed);
  std::string file;
  std::FILE* f = nullptr;
  uint32_t err = 0;
  try {
    file = std::string(path) + ".log";
    size_t sep = kivbase::sys::windows_paths() ? file.find_last_of("\\/") : file.rfind('/');
    if (sep != std::string::npos && sep > 0) err = kivbase::sys::make_dirs(file.substr(0, sep));
    if (err == 0) f = kivbase::sys::open_append(file);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (f == nullptr) {
    error_output(1, "kivbase", __LINE__, "autolog_init: cannot open %s, error %u", file.c_str(),
                 err != 0 ? err : static_cast<uint32_t>(errno));
    return -1;
  }
  LogState& s = state();
  kiv_stand_in::checked_lock lock(s.mu);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = f;
  s.path.swap(file);
  s.keep = keep < 0 ? 0 : (keep > kMaxKeep ? kMaxKeep : keep);
  s.size = kivbase::sys::file_size(s.path);
  s.rotate_at = s.limit;
  return 0;
}

KIV_EXTERN_C void kiv_log_set_sink(kiv_log_sink_fn fn, void* arg) {
  kiv_stand_in::checked_recursive_lock lock(sink_mutex());
  g_sink_fn = fn;
  g_sink_arg = arg;
  g_sink_set.store(fn != nullptr, std::memory_order_release);
}

KIV_EXTERN_C void kiv_log_reload_level(void) { g_level.store(read_level_env(), std::memory_order_relaxed); }

KIV_EXTERN_C void kiv_log_reset(void) {
  LogState& s = state();
  kiv_stand_in::checked_lock lock(s.mu);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
  s.path.clear();
  s.keep = 0;
  s.size = 0;
  s.limit = kDefaultRotateBytes;
  s.rotate_at = s.limit;
}

KIV_EXTERN_C void kiv_log_set_rotate_limit(uint64_t bytes) {
  LogState& s = state();
  kiv_stand_in::checked_lock lock(s.mu);
  s.limit = bytes != 0 ? bytes : kDefaultRotateBytes;
  s.rotate_at = s.limit;
}
