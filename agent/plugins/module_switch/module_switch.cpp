// The module-switch stand-in: g_ms_conf mirrors "@/../config/module_switch.ini"
// (section "switch": valid, set, etw_a, etw_b). A watcher thread, started
// when the library loads, polls the file's time and size every 500 ms and
// rewrites the record when they change; readers read the fields afresh on
// every use. Only the watcher writes the record. No file means no switch
// values; a file that cannot be read (not a regular file, too large) leaves
// the record as it is.
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include "kivbase.h"
#include "plugins/module_switch.h"
#include "stand_in_lock.h"
#include "watcher_os.h"

ms_conf g_ms_conf = {};

namespace {

constexpr const char* kSource = "module_switch";
constexpr const char* kSection = "switch";

struct switch_values {
  uint16_t valid = 0;
  uint32_t set = 0;
  int16_t etw_a = 0;
  int16_t etw_b = 0;
};

// A whole decimal number within [lo, hi]; a missing key counts as 0, an
// unreadable value is logged and counts as 0 too.
int64_t read_number(ini_handle_t* ini, const char* key, int64_t lo, int64_t hi) {
  const char* text = ini_file_get(ini, kSection, key);
  if (text == nullptr) return 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) {
    error_output(1, kSource, __LINE__, "module_switch.ini: bad value for %s: \"%s\"\n", key, text);
    return 0;
  }
  return v;
}

// The file's values; none when something is there that cannot be read.
std::optional<switch_values> load(const std::filesystem::path& path) {
  switch_values v;
  ini_handle_t* ini = ini_file_load(path.string().c_str());
  if (ini == nullptr) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
      return v;  // no file: no switch values, every switch on
    }
    error_output(1, kSource, __LINE__, "module_switch.ini: not readable, the switch keeps its values\n");
    return std::nullopt;
  }
  v.valid = static_cast<uint16_t>(read_number(ini, "valid", 0, std::numeric_limits<uint16_t>::max()));
  v.set = static_cast<uint32_t>(read_number(ini, "set", 0, std::numeric_limits<uint32_t>::max()));
  v.etw_a = static_cast<int16_t>(
      read_number(ini, "etw_a", std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
  v.etw_b = static_cast<int16_t>(
      read_number(ini, "etw_b", std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
  ini_file_free(ini);
  return v;
}

template <typename T>
void store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// A reader that sees ms_valid set must find the switch values in place, so
// they are written before ms_valid when it turns on, after it when it turns off.
void publish(const switch_values& v) {
  if (v.valid == 0) store(g_ms_conf.ms_valid, v.valid);
  store(g_ms_conf.ms_set, v.set);
  store(g_ms_conf.etw_switch_a, v.etw_a);
  store(g_ms_conf.etw_switch_b, v.etw_b);
  if (v.valid != 0) __atomic_store_n(&g_ms_conf.ms_valid, v.valid, __ATOMIC_RELEASE);
}

struct file_stamp {
  bool exists = false;
  std::filesystem::file_time_type mtime{};
  uintmax_t size = 0;
  bool operator==(const file_stamp&) const = default;
};

file_stamp stamp_of(const std::filesystem::path& p) {
  file_stamp s;
  std::error_code ec;
  s.mtime = std::filesystem::last_write_time(p, ec);
  if (ec) return file_stamp{};
  s.size = std::filesystem::file_size(p, ec);
  if (ec) return file_stamp{};
  s.exists = true;
  return s;
}

class watcher {
 public:
  watcher() {
    char path[4096];
    if (dirutils_path_transform("@/../config/module_switch.ini", path, sizeof path) != 0) {
      error_output(0, kSource, __LINE__, "module_switch.ini: path cannot be formed\n");
      return;
    }
    path_ = path;
    stamp_ = stamp_of(path_);
    if (const std::optional<switch_values> v = load(path_)) publish(*v);
    ms_os::keep_loaded(&g_ms_conf);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      error_output(0, kSource, __LINE__, "module_switch: watcher thread not started\n");
    }
  }
  ~watcher() {
    {
      kiv_stand_in::checked_lock lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

 private:
  // The lock is held only while waiting, never while reading the file, so
  // the destructor can always take it.
  void run() {
    for (;;) {
      {
        kiv_stand_in::checked_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!stop_) {
          if (lock.wait_until(wake_, deadline) == std::cv_status::timeout) break;
        }
        if (stop_) return;
      }
      try {
        const file_stamp now = stamp_of(path_);
        if (now == stamp_) continue;
        stamp_ = now;
        const std::optional<switch_values> read = load(path_);
        if (!read) continue;
        const switch_values& v = *read;
        publish(v);
        error_output(2, kSource, __LINE__, "module switch re-read: valid %u, set %u, etw_a %d, etw_b %d\n",
                     static_cast<unsigned>(v.valid), v.set, static_cast<int>(v.etw_a), static_cast<int>(v.etw_b));
      } catch (...) {
        // Out of memory: the record keeps its values; the next poll tries again.
        stamp_ = file_stamp{};
      }
    }
  }

  std::filesystem::path path_;
  file_stamp stamp_;  // the watcher thread's own after start
  kiv_stand_in::checked_mutex mutex_;
  std::condition_variable wake_;
  bool stop_ KIV_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// Made when the library loads; destroyed with it only where that is safe.
watcher* make_watcher() {
  try {
    return new watcher;
  } catch (...) {
    error_output(0, kSource, __LINE__, "module_switch: no memory for the watcher\n");
    return nullptr;
  }
}

struct watcher_holder {
  watcher* w = make_watcher();
  ~watcher_holder() {
    if (ms_os::stop_at_unload()) delete w;
  }
} the_watcher;

}  // namespace
