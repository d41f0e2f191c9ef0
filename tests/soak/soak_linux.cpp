// The soak: synthetic process-creation events through the real intake and
// pipeline (etw_proc_callback -> ring -> proc_ring_consume -> set_data ->
// every stage -> upload), served by the fake process reader, while eight
// threads call every export of cap_process_api.h and a ninth sends the IPC
// commands and status requests as the IPC library's thread does.
//
// The events: random pids in a small space (so pids are reused), explicit
// reuse, pids past 2^31, pid 0, 1 and 4; chains 20 deep, parents missing,
// unreadable or cycling (two processes each other's parent, a process its
// own parent); command lines of 64 KiB (the fake system's texts of 4 KiB,
// past every field), invalid UTF-8, lone surrogates, quotes, control
// characters and format directives; exact repeats for the duplicate window;
// names on the black, white, vip and command-line lists; the agent's own
// monitor and its children; records of other kinds.
//
// At the end it checks that the tables kept their bounds, that every event
// is accounted for exactly once (uploaded, refused by the upload plug-in,
// given no header by the host-state plug-in, stopped by a named stage, or
// dropped at the intake), that every
// uploaded message is valid UTF-8 JSON of the expected shape, and that the
// resident memory stayed flat after the warm-up.
//
// Usage: test_soak [--events N] [--seed S] [--rss-limit-kib K] [--no-log-sink]
// Exit status 0 when every check held; the figures go to standard output.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/list.h"
#include "core/lock.h"
#include "diag/ipc_commands.h"
#include "fake_reader.h"
#include "fake_runtime.h"
#include "intake/consumer.h"
#include "intake/consumer_testing.h"
#include "intake/etw_subscription.h"
#include "intake/ring_internal.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "md5/md5_db.h"
#include "os/os.h"
#include "pipeline/stage.h"
#include "pipeline/upload_testing.h"
#include "plugin_fixture.h"
#include "process/ancestry.h"
#include "process/monitor_testing.h"
#include "process/process_table.h"
#include "reference_md5.h"
#include "startup/entry.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// ---- sizes ------------------------------------------------------------------

constexpr uint32_t kProcessHashSize = 512;
constexpr uint32_t kMd5HashSize = 128;
constexpr uint32_t kRedoHashSize = 4096;
constexpr uint32_t kForkHashMax = 8192;  // small, so the relations are cleared many times
constexpr uint32_t kMd5DbMax = 102400;
constexpr uint32_t kPidSpace = 20000;    // random pids fall in [100, 100 + kPidSpace)
constexpr size_t kLiveMax = 400;         // processes the fake system knows at once
constexpr uint32_t kMonitorPid = 7;      // outside the random space
constexpr int kExportThreads = 8;
constexpr int kSharedFiles = 160;        // more than the MD5 cache holds
constexpr size_t kLongText = 64 * 1024;  // an ETW command line
constexpr size_t kLongRead = 4096;       // a text of the fake system: past every field

// ---- checks -------------------------------------------------------------------

std::atomic<uint64_t> g_failures{0};
std::mutex g_report_mutex;

#define SOAK_CHECK(cond, ...)                                                   \
  do {                                                                          \
    if (!(cond)) {                                                              \
      if (g_failures.fetch_add(1) < 50) {                                       \
        std::lock_guard<std::mutex> soak_lock_(g_report_mutex);                 \
        std::fprintf(stdout, "FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond);  \
        std::fprintf(stdout, __VA_ARGS__);                                      \
        std::fprintf(stdout, "\n");                                             \
        std::fflush(stdout);                                                    \
      }                                                                         \
    }                                                                           \
  } while (0)

// Every text field of a record is terminated within its size.
bool record_terminated(const process_info& r) {
  return strnlen(r.cur_path, sizeof(r.cur_path)) < sizeof(r.cur_path) &&
         strnlen(r.path, sizeof(r.path)) < sizeof(r.path) && strnlen(r.md5, sizeof(r.md5)) < sizeof(r.md5) &&
         strnlen(r.cmdline, sizeof(r.cmdline)) < sizeof(r.cmdline) &&
         strnlen(r.user_name, sizeof(r.user_name)) < sizeof(r.user_name) &&
         strnlen(r.app_type, sizeof(r.app_type)) < sizeof(r.app_type);
}

// The offset of the first byte that does not belong to well-formed UTF-8,
// or n when all of them do.
size_t utf8_invalid_at(const char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return i;
    }
    i += len;
  }
  return n;
}

bool valid_utf8(const char* s, size_t n) { return utf8_invalid_at(s, n) == n; }

// Resident memory of this process in KiB.
uint64_t rss_kib() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// ---- the sibling plug-ins and the log -----------------------------------------

std::atomic<uint64_t> g_upload_calls{0};
std::atomic<uint64_t> g_upload_valid{0};
std::atomic<uint64_t> g_upload_refused{0};
std::atomic<uint64_t> g_header_calls{0};
std::atomic<uint64_t> g_header_refused{0};
std::atomic<uint64_t> g_log_lines{0};

// Gives no header one call in 89, as a host-state plug-in that cannot
// tell the host's state would: those events stop at the upload stage.
int32_t fake_header(log_ctm_header* header) {
  static const char* const kUuid = "soak-\"uuid\"\\\x01";
  const uint64_t n = g_header_calls.fetch_add(1) + 1;
  if (n % 89 == 0) {
    g_header_refused.fetch_add(1);
    return -2;
  }
  std::memset(header, 0, sizeof(*header));
  header->seq_id = n;
  std::snprintf(header->time, sizeof(header->time), "2026-12-24 10:00:%02u", static_cast<unsigned>(n % 60));
  header->host_uuid = kUuid;
  header->host_ip = (n % 7 == 0) ? nullptr : "10.0.0.1";
  header->ip_list = "10.0.0.1,10.0.0.2";
  header->timestamp = 1800000000000ULL + n;
  return 0;
}

// Refuses one message in 97, as a busy upload plug-in would; every message is
// checked whether accepted or not.
int32_t fake_upload(int32_t kind, const char* text, uint32_t length, int32_t flag) {
  const uint64_t n = g_upload_calls.fetch_add(1) + 1;
  const char* why = "call";
  bool ok = kind == 0 && flag == 1 && text != nullptr && std::strlen(text) == length;
  if (ok && !valid_utf8(text, length)) {
    ok = false;
    why = "UTF-8";
  }
  cJSON* upload = ok ? cJSON_ParseWithLength(text, length) : nullptr;
  if (ok && upload == nullptr) why = "JSON";
  ok = upload != nullptr;
  cJSON* message = nullptr;
  if (ok) {
    const cJSON* inner = cJSON_GetObjectItemCaseSensitive(upload, "message");
    const cJSON* app = cJSON_GetObjectItemCaseSensitive(upload, "app_name");
    ok = cJSON_IsString(inner) && cJSON_IsString(app) && valid_utf8(inner->valuestring, std::strlen(inner->valuestring));
    if (ok) message = cJSON_Parse(inner->valuestring);
    why = "message";
  }
  ok = ok && message != nullptr;
  if (ok) why = "keys";
  if (ok) {
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(message, "event_id");
    const cJSON* pid = cJSON_GetObjectItemCaseSensitive(message, "process_id");
    const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(message, "process_cmd_line");
    const cJSON* trees = cJSON_GetObjectItemCaseSensitive(message, "proc_trees");
    ok = cJSON_IsString(id) && std::strcmp(id->valuestring, "PROCESS_CREATION") == 0 && cJSON_IsNumber(pid) &&
         cJSON_IsString(cmd) && std::strlen(cmd->valuestring) < sizeof(process_info::cmdline) && cJSON_IsArray(trees) &&
         cJSON_GetArraySize(trees) <= kEventRecordCount - 2;
  }
  const size_t bad = (text != nullptr && !ok) ? utf8_invalid_at(text, length) : 0;
  SOAK_CHECK(ok, "message %" PRIu64 " is not a valid upload (%s at %zu): %.300s", n, why, bad,
             text != nullptr ? text + (bad > 100 ? bad - 100 : 0) : "(null)");
  cJSON_Delete(message);
  cJSON_Delete(upload);
  if (ok) g_upload_valid.fetch_add(1);
  if (n % 97 == 0) {
    g_upload_refused.fetch_add(1);
    return -3;
  }
  return 0;
}

// Every entry of every level is formatted (the sink asks for them all), so
// a bad format or a text it cannot take shows under the sanitizers.
void count_log_line(void*, int32_t, const char*, int32_t, const char* message) {
  if (message != nullptr) g_log_lines.fetch_add(1, std::memory_order_relaxed);
}

// ---- texts ----------------------------------------------------------------------

const char* const kHostile[] = {
    "%s%n%x%p%s%s%s%n",
    "'; DROP TABLE PATH_MD5;--",
    "\"quoted\" 'single' \\back\\slash\\",
    "ctl\x01\x02\x07\x08\t\n\r\x1b[0m\x7f",
    "bad\xff\xfe utf8 \xc0\x80 \xed\xa0\x80 \xf4\x90\x80\x80 cut\xe2\x82",
    "\xe2\x82\xac \xf0\x9f\x98\x80 ok multi-byte",
};

std::string hostile(std::mt19937& rng) { return kHostile[rng() % (sizeof(kHostile) / sizeof(kHostile[0]))]; }

std::string long_text(std::mt19937& rng) {
  std::string text;
  text.reserve(kLongText);
  while (text.size() < kLongText) {
    text += hostile(rng);
    text += ' ';
  }
  text.resize(kLongText);
  return text;
}

// UTF-16 of a text, byte by byte (Latin-1), with lone surrogates when asked,
// into `out` (kept between events: a block this large would otherwise be
// mapped and unmapped for each, which the sanitizers make slow).
void widen(const std::string& text, bool surrogates, std::u16string& out) {
  out.clear();
  for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
  if (surrogates) {
    out.insert(out.begin(), static_cast<char16_t>(0xDC00));
    out.push_back(static_cast<char16_t>(0xD800));
    out.push_back(u'x');
    out.push_back(static_cast<char16_t>(0xD83D));
  }
}

// ---- the synthetic system and its events --------------------------------------

struct options {
  uint64_t events = 200000;
  uint32_t seed = 20261224;
  uint64_t rss_limit_kib = 4096;
  bool rss_checked = true;
  bool log_sink = true;
};

// What the producer sent, by outcome it can know of itself.
struct sent_counts {
  uint64_t events = 0;          // process-creation records (kind 0)
  uint64_t ignored_kinds = 0;   // other kinds: no events at all
  uint64_t idle_or_system = 0;  // pid 0 or 4
  uint64_t unreadable = 0;      // no image name
  uint64_t queued = 0;          // the callback gave 0
  uint64_t refused = 0;         // the callback gave -1
};

// Pids the export threads ask about: the last ones the producer used.
constexpr size_t kRecent = 256;
std::atomic<int32_t> g_recent[kRecent];
std::atomic<uint64_t> g_recent_at{0};

int32_t recent_pid(std::mt19937& rng) {
  return g_recent[rng() % kRecent].load(std::memory_order_relaxed);
}

// The same for a thread without a generator of its own (the worker).
int32_t recent_pid_any() {
  return g_recent[g_recent_at.load(std::memory_order_relaxed) * 7919 % kRecent].load(std::memory_order_relaxed);
}

class Producer {
 public:
  Producer(kivtest::FakeReader& reader, const std::vector<std::string>& real_files, uint32_t seed)
      : reader_(reader), files_(real_files), rng_(seed) {
    // Made once: blocks this large, made and freed per event, cost the
    // sanitizers more than the whole pipeline does.
    for (int k = 0; k < 8; ++k) long_texts_.push_back(long_text(rng_));
  }

  void run(uint64_t total, std::atomic<uint64_t>* done) {
    uint64_t i = 0;
    while (i < total) {
      // One block in eight is sent at full speed, so the ring overflows now
      // and then; the others wait for room as a steady system would.
      const bool flood = (i / 4096) % 8 == 7;
      i += one_event(flood);
      done->store(i, std::memory_order_relaxed);
    }
    // Wakes the worker for the last events, as their own signal would.
    proc_ring* ring = g_ring.load(std::memory_order_acquire);
    if (ring != nullptr) os_event_set(ring->ready_event);
  }

  sent_counts counts;

 private:
  static constexpr const char* kImages[] = {"app_a", "app_b", "app_c", "tool", "shell", "svc"};

  uint32_t random_pid() {
    for (;;) {
      uint32_t pid = 100 + static_cast<uint32_t>(rng_() % kPidSpace);
      if (pid != kMonitorPid) return pid;
    }
  }

  std::string image_path(uint32_t pid, std::string* base) {
    const uint32_t pick = rng_() % 100;
    if (pick < 6 && !files_.empty()) {
      *base = files_[rng_() % files_.size()];
      return *base;
    }
    if (pick < 8) {
      *base = "black_tool";
      return "/usr/bin/black_tool";
    }
    if (pick < 10) {
      *base = "vip_tool";
      return "/usr/bin/vip_tool";
    }
    if (pick < 13) {
      *base = hostile(rng_);
      return "/opt/" + *base;
    }
    if (pick < 14) return "/opt/" + std::string(1100, 'p');  // too long for the field
    *base = kImages[pid % (sizeof(kImages) / sizeof(kImages[0]))];
    return "/usr/bin/" + *base;
  }

  // The command line the system gives; *full, when set, is the one the ETW
  // record carries (64 KiB), of which the system gives the start.
  std::string command_line(const std::string& base, const std::string** full) {
    const uint32_t pick = rng_() % 100;
    if (base == "vip_tool" && pick < 60) return "vip_tool";
    if (pick < 3) {
      *full = &long_texts_[rng_() % long_texts_.size()];
      return (*full)->substr(0, kLongRead);
    }
    if (pick < 12) return base + " " + hostile(rng_);
    if (pick < 14) return base + " --soak-skip";
    if (pick < 15) return "";  // the reader cannot give one
    return base + " --n " + std::to_string(rng_() % 100000);
  }

  kivtest::FakeProcess process(uint32_t pid, uint32_t ppid, const std::string** full = nullptr) {
    const std::string* unused = nullptr;
    std::string base;
    kivtest::FakeProcess p{static_cast<int32_t>(pid), static_cast<int32_t>(ppid), image_path(pid, &base), "", "", ""};
    p.cmdline = command_line(base, full != nullptr ? full : &unused);
    const uint32_t pick = rng_() % 100;
    p.user = pick < 3 ? std::string(40, 'u') : (pick < 6 ? hostile(rng_) : "user");
    p.cwd = pick < 2 ? long_texts_[pick].substr(0, kLongRead) : (pick < 8 ? "/tmp/" + hostile(rng_) : "/home/user");
    p.session_id = rng_() % 4;
    p.login_id = 1000 + p.session_id;
    p.login_type = 2;
    p.parent_readable = rng_() % 50 != 0;
    return p;
  }

  // The texts as the Linux primitives give them: each byte that does not
  // belong to well-formed UTF-8 replaced (the fake serves them as given).
  std::string as_read(const std::string& text) {
    read_.resize(text.size() * 3 + 1);
    utf8_valid_field(text.data(), text.size(), read_.data(), read_.size());
    return std::string(read_.c_str());
  }
  kivtest::FakeProcess as_read(kivtest::FakeProcess p) {
    p.path = as_read(p.path);
    p.cmdline = as_read(p.cmdline);
    p.user = as_read(p.user);
    p.cwd = as_read(p.cwd);
    return p;
  }

  void know(const kivtest::FakeProcess& raw) {
    const kivtest::FakeProcess p = as_read(raw);
    reader_.add(p);
    live_.push_back(p.pid);
    if (live_.size() > kLiveMax) {
      // The oldest processes end.
      const size_t victim = rng_() % (live_.size() / 4);
      reader_.remove(live_[victim]);
      live_[victim] = live_.back();
      live_.pop_back();
    }
  }

  uint32_t live_parent() {
    if (live_.empty()) return 1;
    // Mostly a recent one, so that chains grow deep.
    const size_t n = live_.size();
    const size_t back = (rng_() % 4 == 0) ? rng_() % n : rng_() % (n < 8 ? n : 8);
    return static_cast<uint32_t>(live_[n - 1 - back]);
  }

  // Builds the fake system's side of one event (its process and maybe its
  // parents) and sends it; 1, or 0 when the record was of another kind.
  uint64_t one_event(bool flood) {
    const uint32_t pick = rng_() % 1000;
    uint32_t pid = random_pid();
    uint32_t ppid = live_parent();
    bool remember = true;
    uint32_t kind = 0;
    bool no_image = false;
    bool surrogates = rng_() % 40 == 0;

    if (pick < 10) {
      pid = (pick % 2 == 0) ? 0 : 4;
    } else if (pick < 15) {
      pid = 1;
      ppid = 0;
    } else if (pick < 25) {
      pid = 0x80000000u + static_cast<uint32_t>(rng_() % 1000);  // negative as a record's int32
      if (pick == 24) pid = 0xFFFFFFFFu;
    } else if (pick < 35) {
      no_image = true;
    } else if (pick < 45) {
      kind = 1 + rng_() % 3;
    } else if (pick < 65 && !last_.path.empty()) {
      // The same process started again by the same parent: a repeat for the
      // duplicate window (a new pid, the same chain of command lines).
      kivtest::FakeProcess again = last_;
      again.pid = static_cast<int32_t>(random_pid());
      know(again);
      return send(static_cast<uint32_t>(again.pid), static_cast<uint32_t>(again.ppid), again.path, again.cmdline,
                  0, false, surrogates, flood);
    } else if (pick < 85) {
      ppid = random_pid();  // a parent the system does not know (ended, or never seen)
      reader_.remove(static_cast<int32_t>(ppid));
    } else if (pick < 115) {
      ppid = (pick % 3 == 0) ? 0 : (pick % 3 == 1 ? 1 : 4);
    } else if (pick < 125) {
      // Two processes each other's parent, the event for one of them.
      const uint32_t other = random_pid();
      know(process(other, pid));
      ppid = other;
    } else if (pick < 130) {
      ppid = pid;  // its own parent
    } else if (pick < 140) {
      // A chain of 20 the event's process ends.
      uint32_t parent = live_parent();
      for (int k = 0; k < 20; ++k) {
        const uint32_t p = random_pid();
        know(process(p, parent));
        parent = p;
      }
      ppid = parent;
    } else if (pick < 150) {
      // The agent's own monitor, or a child of it.
      if (pick % 2 == 0) {
        pid = kMonitorPid;
        ppid = 1;
      } else {
        ppid = kMonitorPid;
      }
    } else if (pick < 160) {
      remember = false;  // ends before the plug-in reads it
    }

    const std::string* full_cmdline = nullptr;
    kivtest::FakeProcess p = process(pid, ppid, &full_cmdline);
    if (pid == kMonitorPid) {
      p.path = "/opt/agent/tarn_monitor";
      p.cmdline = "tarn_monitor";
      reader_.add(as_read(p));
    } else if (pid != 0 && pid != 4) {
      if (remember) know(p);
      else reader_.remove(static_cast<int32_t>(pid));
      if (kind == 0 && !no_image && remember) last_ = p;
    }
    std::string image = no_image ? std::string() : p.path.substr(p.path.rfind('/') + 1);
    return send(pid, ppid, image, full_cmdline != nullptr ? *full_cmdline : p.cmdline, kind, no_image, surrogates,
                flood);
  }

  uint64_t send(uint32_t pid, uint32_t ppid, const std::string& image, const std::string& cmdline, uint32_t kind,
                bool no_image, bool surrogates, bool flood) {
    widen(cmdline, surrogates, wide_);
    etw_record record{};
    record.kind = kind;
    record.pid = pid;
    record.ppid = ppid;
    record.session_id = rng_() % 4;
    record.image_name = no_image ? nullptr : image.c_str();
    record.command_line = reinterpret_cast<const uint16_t*>(wide_.c_str());

    if (!flood) {
      while (proc_ring_test_pending() >= kProcRingCapacity - 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const int32_t rc = etw_proc_callback(nullptr, &record);
    if (kind != 0) {
      ++counts.ignored_kinds;
      SOAK_CHECK(rc == 0, "kind %u gave %d", kind, rc);
      return 0;  // not an event
    }
    ++counts.events;
    if (pid == 0 || pid == 4) ++counts.idle_or_system;
    if (no_image) ++counts.unreadable;
    if (rc == 0) ++counts.queued;
    else ++counts.refused;
    if (pid != 0 && pid != 4) {
      const uint64_t at = g_recent_at.fetch_add(1, std::memory_order_relaxed);
      g_recent[at % kRecent].store(static_cast<int32_t>(pid), std::memory_order_relaxed);
    }
    return 1;
  }

  kivtest::FakeReader& reader_;
  const std::vector<std::string>& files_;
  std::mt19937 rng_;
  std::vector<int32_t> live_;
  kivtest::FakeProcess last_{};
  std::vector<std::string> long_texts_;
  std::u16string wide_;  // the command line of the event being sent
  std::string read_;     // room for as_read
};

// ---- the export threads ----------------------------------------------------------

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_monitor_calls{0};
std::atomic<uint64_t> g_export_calls{0};
std::atomic<uint64_t> g_produced{0};

// The other threads keep pace with the events (at most one export call per
// two events, one IPC request per 150), so that on a slow build or a busy
// machine the events still get the CPU and the run's length follows them.
void keep_pace(const std::atomic<uint64_t>& calls, uint64_t per_1000_events) {
  while (!g_stop.load(std::memory_order_relaxed) &&
         calls.load(std::memory_order_relaxed) > 64 + g_produced.load(std::memory_order_relaxed) * per_1000_events / 1000) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// A monitor callback: checks what it is given and asks the plug-in back, as
// a sibling plug-in might (only what a callback may call).
int32_t monitor_cb(const char* path, uint32_t flag) {
  const uint64_t n = g_monitor_calls.fetch_add(1) + 1;
  SOAK_CHECK(path != nullptr && strnlen(path, 1025) < 1025, "callback path");
  SOAK_CHECK(flag <= 1, "callback flag %u", flag);
  if (n % 64 == 0) {
    process_info info;
    _get_process_info(static_cast<int32_t>(kMonitorPid), &info);
    SOAK_CHECK(record_terminated(info), "record in callback");
  } else if (n % 64 == 1) {
    // A tree query from the worker thread, with proc_mutex held.
    thread_local bool nodes = false;
    if (!nodes) nodes = _init_process_info(16) == 0;
    const int32_t pid = recent_pid_any();
    const int32_t rc = _query_process_info_once(pid, 16);
    SOAK_CHECK(rc == 0 || rc == -1 || rc == -93, "query in callback gave %d", rc);
    while (process_info* r = _pop_process_info()) SOAK_CHECK(record_terminated(*r), "record in callback");
  } else if (n % 64 == 2) {
    // A registration made and removed during the run of the callbacks.
    SOAK_CHECK(_register_process_monitor("soak_in_callback", 0, monitor_cb) == 0, "register in callback");
    SOAK_CHECK(_delete_process_monitor("soak_in_callback") == 0, "delete in callback");
  }
  return 0;
}

struct own_file {
  std::string path;
  std::string content;
  std::string md5;
  int64_t mtime = 0;
};

class ExportThread {
 public:
  ExportThread(int index, const std::vector<std::string>& files, const std::vector<std::string>& md5s,
               const std::string& dir, uint32_t seed)
      : index_(index), files_(files), md5s_(md5s), dir_(dir), rng_(seed) {
    for (int k = 0; k < 2; ++k) {
      own_.push_back({dir + "/own_" + std::to_string(index) + "_" + std::to_string(k), "", "", 0});
      rewrite(own_.back(), 0);
    }
  }

  void run() {
    SOAK_CHECK(_init_process_info(static_cast<int32_t>(4 + index_ * 3)) == 0, "init nodes");
    while (!g_stop.load(std::memory_order_relaxed)) {
      step();
      g_export_calls.fetch_add(1, std::memory_order_relaxed);
      keep_pace(g_export_calls, 500);
    }
    for (int k = 0; k < 2; ++k) {
      if (registered_[k]) SOAK_CHECK(_delete_process_monitor(name(k).c_str()) == 0, "delete at the end");
    }
    _free_process_info();
  }

 private:
  std::string name(int k) const { return "soak_" + std::to_string(index_) + "_" + std::to_string(k); }

  void rewrite(own_file& f, uint64_t generation) {
    f.content = "own " + std::to_string(index_) + " generation " + std::to_string(generation) + " " +
                std::string(rng_() % 4096, 'x');
    {
      std::ofstream out(f.path, std::ios::binary | std::ios::trunc);
      out << f.content;
    }
    // A distinct modification time for each generation: a rewrite within one
    // second must not look like the file the cache knows.
    f.mtime = 1700000000 + static_cast<int64_t>(generation) * 10 + index_;
    timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
    utimensat(AT_FDCWD, f.path.c_str(), times, 0);
    f.md5 = kivtest::reference_md5(f.content);
  }

  void query() {
    const int32_t pid = recent_pid(rng_);
    const int32_t depth = (rng_() % 3 == 0) ? 1 : 16;
    const bool retrying = rng_() % 200 == 0;
    const int32_t rc = retrying ? _query_process_info(pid, depth) : _query_process_info_once(pid, depth);
    SOAK_CHECK(rc == 0 || rc == -1 || rc == -93, "query %d gave %d", pid, rc);
    if (rc != 0) return;
    // Look ahead without taking, then take all.
    const int32_t peek = static_cast<int32_t>(rng_() % 20) - 2;
    process_info* picked = _pick_process_info(peek);
    if (peek < 0) SOAK_CHECK(picked == nullptr, "pick %d", peek);
    int count = 0;
    process_info* first = nullptr;
    while (process_info* r = _pop_process_info()) {
      if (first == nullptr) first = r;
      SOAK_CHECK(record_terminated(*r), "popped record");
      if (++count > 16) break;
    }
    SOAK_CHECK(count >= 1 && count <= 16, "query of %d gave %d records", pid, count);
    SOAK_CHECK(first != nullptr && first->pid == pid, "first record %d for %d", first ? first->pid : 0, pid);
    SOAK_CHECK(_pop_process_info() == nullptr, "more than 16 records");
  }

  void md5() {
    char md5[33];
    uint32_t new_file = 0;
    const uint32_t pick = rng_() % 10;
    if (pick < 4) {
      const size_t k = rng_() % files_.size();
      const int32_t rc = get_md5_info(files_[k].c_str(), md5, sizeof(md5), &new_file);
      SOAK_CHECK(rc == 0 && md5s_[k] == md5, "shared file %s: %d %s", files_[k].c_str(), rc, md5);
    } else if (pick < 7) {
      own_file& f = own_[rng_() % own_.size()];
      if (rng_() % 3 == 0) rewrite(f, ++generation_);
      const int32_t rc = get_md5_info(f.path.c_str(), md5, sizeof(md5), &new_file);
      SOAK_CHECK(rc == 0 && f.md5 == md5, "own file %s: %d %s, wanted %s", f.path.c_str(), rc, md5, f.md5.c_str());
    } else if (pick < 8) {
      char small[9];
      const size_t k = rng_() % files_.size();
      const int32_t rc = get_md5_info(files_[k].c_str(), small, sizeof(small), nullptr);
      SOAK_CHECK(rc == 0 && md5s_[k].compare(0, 8, small) == 0, "short buffer: %d %s", rc, small);
    } else {
      // Inputs the export refuses.
      std::strcpy(md5, "untouched");
      SOAK_CHECK(get_md5_info(nullptr, md5, sizeof(md5), &new_file) == -1 && std::strcmp(md5, "untouched") == 0,
                 "null path");
      SOAK_CHECK(get_md5_info("relative/path", md5, sizeof(md5), &new_file) == -1 && md5[0] == '\0', "relative");
      SOAK_CHECK(get_md5_info(dir_.c_str(), md5, sizeof(md5), &new_file) == -1 && md5[0] == '\0', "directory");
      const std::string gone = dir_ + "/no such file " + hostile(rng_);
      SOAK_CHECK(get_md5_info(gone.c_str(), md5, sizeof(md5), &new_file) == -1 && md5[0] == '\0', "missing file");
      SOAK_CHECK(get_md5_info(files_[0].c_str(), md5, 0, &new_file) == -1, "size 0");
    }
  }

  void app_type() {
    const int32_t pid = recent_pid(rng_);
    std::string type = hostile(rng_) + std::string(rng_() % 140, 't');
    // A length past 127 is refused with a line at level 0: now and then only.
    const uint32_t len = (rng_() % 10 == 0) ? static_cast<uint32_t>(type.size()) : static_cast<uint32_t>(rng_() % 128);
    const int32_t rc = _add_app_type(pid, type.c_str(), len);
    SOAK_CHECK(rc == ((len > 127 || pid < 0) ? -1 : 0), "app type pid %d len %u gave %d", pid, len, rc);
  }

  void monitor() {
    const int k = static_cast<int>(rng_() % 2);
    if (registered_[k]) {
      SOAK_CHECK(_delete_process_monitor(name(k).c_str()) == 0, "delete %s", name(k).c_str());
      SOAK_CHECK(_delete_process_monitor(name(k).c_str()) == -1, "delete twice %s", name(k).c_str());
      registered_[k] = false;
    } else {
      const uint32_t inactive = rng_() % 4 == 0 ? 1 : 0;
      SOAK_CHECK(_register_process_monitor(name(k).c_str(), inactive, monitor_cb) == 0, "register %s", name(k).c_str());
      registered_[k] = true;
    }
    // The refusals write a line at level 0 each: now and then only.
    if (rng_() % 20 == 0) {
      SOAK_CHECK(_register_process_monitor(name(k).c_str(), 0, monitor_cb) == (registered_[k] ? -1 : 0),
                 "register twice");
      registered_[k] = true;
      SOAK_CHECK(_register_process_monitor(std::string(40, 'n').c_str(), 0, monitor_cb) == -1, "long name");
      SOAK_CHECK(_register_process_monitor(nullptr, 0, monitor_cb) == -1, "null name");
    }
  }

  void step() {
    const uint32_t op = rng_() % 100;
    if (op < 35) {
      query();
    } else if (op < 50) {
      process_info info;
      const int32_t pid = (rng_() % 10 == 0) ? 0 : recent_pid(rng_);
      const int32_t rc = _get_process_info(pid, &info);
      SOAK_CHECK((rc == 0 || rc == -1) && record_terminated(info), "get %d gave %d", pid, rc);
      SOAK_CHECK(_get_process_info(pid, nullptr) == -1, "get into null");
      _memset_process_info(&info);
      SOAK_CHECK(info.pid == 0 && info.path[0] == '\0' && info.cmdline[0] == '\0', "memset");
      _memset_process_info(nullptr);
    } else if (op < 70) {
      md5();
    } else if (op < 85) {
      app_type();
    } else if (op < 95) {
      monitor();
    } else {
      // A new set of result nodes, of another size (none at all sometimes).
      _free_process_info();
      const int32_t count = static_cast<int32_t>(rng_() % 24);
      SOAK_CHECK(_init_process_info(count) == 0, "init %d", count);
      if (count == 0) {
        const int32_t rc = _query_process_info_once(recent_pid(rng_), 16);
        SOAK_CHECK(rc == -1 || rc == -93 || rc == -94, "query without nodes gave %d", rc);
      }
      _free_process_info();
      SOAK_CHECK(_init_process_info(static_cast<int32_t>(4 + index_ * 3)) == 0, "init again");
    }
  }

  int index_;
  const std::vector<std::string>& files_;
  const std::vector<std::string>& md5s_;
  std::string dir_;
  std::mt19937 rng_;
  std::vector<own_file> own_;
  uint64_t generation_ = 0;
  bool registered_[2] = {false, false};
};

// ---- the IPC thread ----------------------------------------------------------------

// A figure of the status text ("label: N"), or -1 when missing.
int64_t status_figure(const std::string& text, const std::string& label) {
  const size_t at = text.find("\n" + label);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + 1 + label.size(), nullptr, 10);
}

std::atomic<uint64_t> g_ipc_requests{0};

void ipc_thread() {
  kivtest::FakeRuntime& runtime = kivtest::fake_runtime();
  int request = 0, message = 0;
  uint32_t sequence = 0;
  while (!g_stop.load(std::memory_order_relaxed)) {
    const uint32_t command = sequence % 7;  // 0-4 dumps and nothing, 5 an unknown command, 6 the status
    ++sequence;
    int32_t rc = 0;
    if (command == 6) rc = ipc_recv_handler(&request, &message, sequence);
    else rc = ipc_msg_handler(&request, &message, sequence, command == 5 ? 77 : command);
    g_ipc_requests.fetch_add(1, std::memory_order_relaxed);
    keep_pace(g_ipc_requests, 7);
    SOAK_CHECK(rc == 0, "IPC command %u gave %d", command, rc);
    // The proc dump walks the whole table under proc_mutex: leave the worker room.
    std::this_thread::sleep_for(std::chrono::milliseconds(command == 0 ? 20 : 2));
    std::lock_guard<std::mutex> lock(runtime.mu);
    SOAK_CHECK(!runtime.responses.empty() && runtime.responses.back().sequence == sequence &&
                   runtime.responses.back().text == (command == 5 ? "error cmd" : "recv_succ"),
               "IPC reply to %u", command);
    if (command == 6) {
      SOAK_CHECK(runtime.status_texts.size() == 1, "one status text");
      if (!runtime.status_texts.empty()) {
        const std::string& text = runtime.status_texts.back();
        const int64_t proc = status_figure(text, "proc hash used: ");
        const int64_t md5 = status_figure(text, "md5 hash used: ");
        const int64_t redo = status_figure(text, "redo hash used: ");
        SOAK_CHECK(proc >= 0 && proc <= kProcessHashSize, "proc hash used %" PRId64, proc);
        SOAK_CHECK(md5 >= 0 && md5 <= kMd5HashSize, "md5 hash used %" PRId64, md5);
        SOAK_CHECK(redo >= 0 && redo <= kRedoHashSize, "redo hash used %" PRId64, redo);
        SOAK_CHECK(status_figure(text, "no_header_events: ") >= 0, "status without its header line");
      }
    }
    runtime.responses.clear();
    runtime.status_texts.clear();
    runtime.status_modules.clear();
  }
}

// ---- the worker -----------------------------------------------------------------------

std::atomic<bool> g_producing{true};

void worker_thread() {
  // The worker's main loop takes one event per pass; its other work (timers,
  // the switch) has no part in the events.
  while (g_producing.load(std::memory_order_acquire) || proc_ring_test_pending() != 0) proc_ring_consume();
  _free_process_info();  // the nodes a callback made on this thread
}

// ---- the end checks ---------------------------------------------------------------------

struct node_walk {
  uint32_t nodes = 0;
  uint32_t used = 0;
  bool free_after_used = false;
  bool seen_used = false;
};

void visit_node(const process_node* node, void* arg) NO_THREAD_SAFETY_ANALYSIS {
  auto* w = static_cast<node_walk*>(arg);
  ++w->nodes;
  if (node->pid == 0) {
    if (w->seen_used) w->free_after_used = true;
  } else {
    ++w->used;
    w->seen_used = true;
  }
}

void check_tables() NO_THREAD_SAFETY_ANALYSIS {
  process_context& ctx = g_process_context;
  node_walk w;
  {
    cp_mutex_lock guard(ctx.proc_mutex, LOCK_FAILURE_NO_LINE);
    SOAK_CHECK(guard.held(), "proc_mutex");
    process_table_walk_nodes(visit_node, &w);
  }
  std::printf("tables: process nodes %u (used %u, bound %u), md5 cache %u (bound %u), fork hash %u (bound %u), "
              "redo %u (bound %u), md5 rows %d (bound %u)\n",
              w.nodes, w.used, kProcessHashSize, xhash_count(ctx.md5_hash), kMd5HashSize, xhash_count(ctx.fork_hash),
              ctx.fork_hash_max, xhash_count(ctx.events_hash), kRedoHashSize, md5_raw_num.load(), kMd5DbMax);
  SOAK_CHECK(w.nodes <= kProcessHashSize, "process nodes %u", w.nodes);
  SOAK_CHECK(w.used == process_table_count(), "used nodes %u, table %u", w.used, process_table_count());
  SOAK_CHECK(!w.free_after_used, "a free node after a used one");
  SOAK_CHECK(xhash_count(ctx.md5_hash) <= kMd5HashSize, "md5 cache");
  SOAK_CHECK(xhash_count(ctx.fork_hash) <= ctx.fork_hash_max, "fork hash");
  SOAK_CHECK(xhash_count(ctx.events_hash) <= kRedoHashSize, "redo hash");
  SOAK_CHECK(md5_raw_num.load() >= 0 && static_cast<uint32_t>(md5_raw_num.load()) <= kMd5DbMax, "md5 rows");
}

void check_accounts(const sent_counts& sent) {
  process_context& ctx = g_process_context;
  const uint64_t exec_event = ctx.exec_event.get();
  const uint64_t ring_full = ctx.ring_full_events.get();
  const uint64_t intake_drop = ctx.intake_drop_events.get();
  std::printf("sent: %" PRIu64 " events (%" PRIu64 " pid 0 or 4, %" PRIu64 " without an image name), %" PRIu64
              " records of other kinds; queued %" PRIu64 ", refused %" PRIu64 "\n",
              sent.events, sent.idle_or_system, sent.unreadable, sent.ignored_kinds, sent.queued, sent.refused);
  std::printf("counters: exec_event %" PRIu64 ", ring_full_events %" PRIu64 ", intake_drop_events %" PRIu64
              ", exec_upload %u, exec_upload_err %u, redo_events %u, black_list_events %u, white_list_events %u, "
              "vip_list_events %u, cmd_miss %u, no_header_events %u\n",
              exec_event, ring_full, intake_drop, ctx.exec_upload.get(), ctx.exec_upload_err.get(),
              ctx.redo_events.get(), ctx.black_list_events.get(), ctx.white_list_events.get(),
              ctx.vip_list_events.get(), ctx.cmd_miss.get(), ctx.no_header_events.get());
  SOAK_CHECK(exec_event == sent.events, "exec_event %" PRIu64 " for %" PRIu64 " sent", exec_event, sent.events);
  SOAK_CHECK(intake_drop == sent.idle_or_system + sent.unreadable, "intake drops %" PRIu64, intake_drop);
  SOAK_CHECK(ring_full + intake_drop == sent.refused, "refused %" PRIu64, sent.refused);
  SOAK_CHECK(proc_ring_test_pending() == 0, "events left in the ring");

  // Each event the pipeline got is stopped by exactly one stage; the upload
  // stage stops every event it builds.
  const stream_pipe* entry = ctx.proc_entry.load();
  const stream_pipe* first = entry != nullptr ? entry->next : nullptr;
  SOAK_CHECK(first != nullptr, "no pipeline");
  if (first == nullptr) return;
  const uint64_t entered = static_cast<uint32_t>(first->filter_count.load());
  uint64_t stopped = 0;
  uint64_t expected_count = entered;
  const stream_pipe* last = first;
  for (const stream_pipe* s = first; s != nullptr; s = s->next) {
    const auto count = static_cast<uint32_t>(s->filter_count.load());
    const auto miss = static_cast<uint32_t>(s->filter_miss.load());
    std::printf("  stage %-30s saw %10u stopped %10u\n", s->name, count, miss);
    SOAK_CHECK(count == expected_count, "stage %s saw %u, the one before passed %" PRIu64, s->name, count,
               expected_count);
    expected_count = count - miss;
    stopped += miss;
    last = s;
  }
  SOAK_CHECK(entered == sent.queued, "pipeline got %" PRIu64 " of %" PRIu64 " queued", entered, sent.queued);
  SOAK_CHECK(stopped == entered, "stages stopped %" PRIu64 " of %" PRIu64, stopped, entered);
  SOAK_CHECK(exec_event == ring_full + intake_drop + stopped, "events in %" PRIu64 " = ring %" PRIu64
             " + intake %" PRIu64 " + stages %" PRIu64, exec_event, ring_full, intake_drop, stopped);
  // The upload stage ends each event it gets in one of three counters (a
  // message it cannot build for want of memory has none; the soak has
  // memory).
  const uint64_t ended = static_cast<uint32_t>(last->filter_miss.load());
  SOAK_CHECK(std::strcmp(last->name, "proc_upload_info_build") == 0, "last stage %s", last->name);
  SOAK_CHECK(ended == static_cast<uint64_t>(ctx.exec_upload.get()) + ctx.exec_upload_err.get() +
                         ctx.no_header_events.get(),
             "upload stage ended %" PRIu64 " events, %u uploaded + %u refused + %u without a header", ended,
             ctx.exec_upload.get(), ctx.exec_upload_err.get(), ctx.no_header_events.get());
  SOAK_CHECK(ctx.no_header_events.get() == g_header_refused.load() && g_header_refused.load() > 0,
             "no_header_events %u, headers refused %" PRIu64, ctx.no_header_events.get(), g_header_refused.load());
  SOAK_CHECK(g_header_calls.load() == ended, "header calls %" PRIu64 " for %" PRIu64 " events", g_header_calls.load(),
             ended);
  // The stages with a counter of their own: the redo stage's stops are all
  // counted, the list stage's black-list stops are among its own (the
  // others: no white-listed record).
  for (const stream_pipe* s = first; s != nullptr; s = s->next) {
    const auto miss = static_cast<uint32_t>(s->filter_miss.load());
    if (std::strcmp(s->name, "redo_filter") == 0) {
      SOAK_CHECK(miss == ctx.redo_events.get(), "redo stage vs counter");
    } else if (std::strcmp(s->name, "black_white_list_filter_build") == 0) {
      SOAK_CHECK(miss >= ctx.black_list_events.get(), "list stage %u vs black_list_events %u", miss,
                 ctx.black_list_events.get());
    }
  }
  SOAK_CHECK(g_upload_calls.load() == static_cast<uint64_t>(ctx.exec_upload.get()) + ctx.exec_upload_err.get(),
             "upload calls %" PRIu64, g_upload_calls.load());
  SOAK_CHECK(g_upload_valid.load() == g_upload_calls.load(), "valid messages %" PRIu64 " of %" PRIu64,
             g_upload_valid.load(), g_upload_calls.load());
  SOAK_CHECK(g_upload_refused.load() == ctx.exec_upload_err.get(), "refused uploads");
}

options parse(int argc, char** argv) {
  options o;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's own memory (its quarantine of freed blocks, shadow)
  // moves by tens of MiB: only growth past that is held against the run,
  // and its leak check at the exit finds the blocks nothing points to.
  o.rss_limit_kib = 64 * 1024;
#elif defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow and history grow with the run: the figure is
  // reported but not held to a bound.
  o.rss_checked = false;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--events") o.events = std::strtoull(value(), nullptr, 10);
    else if (arg == "--seed") o.seed = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    else if (arg == "--rss-limit-kib") {
      o.rss_limit_kib = std::strtoull(value(), nullptr, 10);
      o.rss_checked = true;
    } else if (arg == "--no-log-sink") o.log_sink = false;
    else {
      std::fprintf(stderr, "usage: %s [--events N] [--seed S] [--rss-limit-kib K] [--no-log-sink]\n", argv[0]);
      std::exit(2);
    }
  }
  if (const char* env = std::getenv("CAP_SOAK_EVENTS"); env != nullptr && *env != '\0') {
    o.events = std::strtoull(env, nullptr, 10);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const options opt = parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Under a sanitizer this runs for a minute or more: say what it waits for.
  std::printf("soak: %llu events (seed %u) through the intake and the pipeline while eight threads call every export "
              "and a ninth the IPC commands; it ends once the worker has taken every event\n",
              static_cast<unsigned long long>(opt.events), static_cast<unsigned>(opt.seed));
  // Only errors reach the terminal; the sink still sees every line.
  kivtest::set_env("KIV_LOG_LEVEL", "0");
  kiv_log_reload_level();
  if (opt.log_sink) kiv_log_set_sink(count_log_line, nullptr);

  kivtest::TempProgramDir dir;
  const std::string files_dir = dir.path("files");
  fs::create_directories(files_dir);

  kivtest::fresh_context(kProcessHashSize, kMd5HashSize, kRedoHashSize);
  process_context& ctx = g_process_context;
  ctx.md5_db_max = kMd5DbMax;
  md5_raw_num.store(0);
  monitor_table_clear_for_test();
  if (MD5_db_create(&ctx.md5_db, true) != 0) std::printf("note: running without the MD5 database\n");

  // The lists of the configuration.
  for (const char* name : {"black_tool"}) xhash_insert(ctx.black_list, name, static_cast<uint32_t>(std::strlen(name) + 1), nullptr);
  for (const char* name : {"app_a", "app_b", "app_c", "tool", "shell", "svc", "vip_tool", "black_tool"}) {
    xhash_insert(ctx.white_list, name, static_cast<uint32_t>(std::strlen(name) + 1), nullptr);
  }
  static filter_list vip{"vip_tool", {}};
  static filter_list skip{"--soak-skip", {}};
  list_add_tail(&ctx.vip_list, &vip.link);
  list_add_tail(&ctx.cmdline_list, &skip.link);

  // Real files for the hashes, some of them images of events too.
  std::vector<std::string> files, md5s;
  for (int k = 0; k < kSharedFiles; ++k) {
    std::string content = "shared file " + std::to_string(k) + std::string(static_cast<size_t>(k) * 37, 'z');
    if (k == 0) content = std::string(1 << 20, 'm');
    const std::string path = files_dir + "/app_" + std::to_string(k);
    std::ofstream(path, std::ios::binary) << content;
    files.push_back(path);
    md5s.push_back(kivtest::reference_md5(content));
  }

  kivtest::FakeReader reader;
  reader.add({static_cast<int32_t>(kMonitorPid), 1, "/opt/agent/tarn_monitor", "tarn_monitor", "root", "/"});
  monitor_pid.store(kMonitorPid);

  upload_loaders_reset_for_test();
  upload_loaders_set_for_test(fake_header, fake_upload);
  stream_pipe* entry = stream_pipe_init("proc_entry");
  if (entry == nullptr || stream_pipe_build(entry) != 0) {
    std::printf("FAILED: the pipeline could not be built\n");
    return 1;
  }
  ctx.proc_entry.store(entry);
  proc_ring_test_destroy();
  if (proc_ring_create(&ctx) != 0) {
    std::printf("FAILED: no ring\n");
    return 1;
  }
  ctx.proc_ready.store(1);
  ctx.fork_hash_max = kForkHashMax;
  context_reset_counters(&ctx);

  std::printf("soak: %" PRIu64 " events, seed %u, log sink %s\n", opt.events, opt.seed, opt.log_sink ? "on" : "off");
  const auto start = std::chrono::steady_clock::now();

  std::atomic<uint64_t>& produced = g_produced;
  Producer producer(reader, files, opt.seed);
  std::thread worker(worker_thread);
  std::vector<std::unique_ptr<ExportThread>> exporters;
  std::vector<std::thread> threads;
  for (int t = 0; t < kExportThreads; ++t) {
    exporters.push_back(std::make_unique<ExportThread>(t, files, md5s, files_dir, opt.seed + 1 + t));
  }
  for (int t = 0; t < kExportThreads; ++t) threads.emplace_back([&, t] { exporters[t]->run(); });
  threads.emplace_back(ipc_thread);
  std::thread etw([&] { producer.run(opt.events, &produced); });

  // Resident memory once the tables, caches and allocator pools have filled.
  const uint64_t warm_at = opt.events / 4;
  uint64_t rss_warm = 0;
  uint64_t last_report = 0;
  while (produced.load() < opt.events) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t now = produced.load();
    if (rss_warm == 0 && now >= warm_at) rss_warm = rss_kib();
    if (now - last_report >= 1000000) {
      last_report = now;
      std::printf("  %" PRIu64 " events, rss %" PRIu64 " KiB\n", now, rss_kib());
    }
  }
  etw.join();
  g_producing.store(false, std::memory_order_release);
  os_event_set(g_ring.load()->ready_event);  // a worker waiting on an empty ring sees the end at once
  worker.join();
  g_stop.store(true);
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rss_warm == 0) rss_warm = rss_kib();
  const uint64_t rss_end = rss_kib();

  std::printf("time: %.1f s, %.0f events/s; export calls %" PRIu64 ", monitor callbacks %" PRIu64
              ", IPC requests %" PRIu64 ", log lines %" PRIu64 ", uploads %" PRIu64 "\n",
              seconds, static_cast<double>(opt.events) / seconds, g_export_calls.load(), g_monitor_calls.load(),
              g_ipc_requests.load(), g_log_lines.load(), g_upload_calls.load());
  check_tables();
  check_accounts(producer.counts);
  const int64_t growth = static_cast<int64_t>(rss_end) - static_cast<int64_t>(rss_warm);
  std::printf("rss: %" PRIu64 " KiB after warm-up (%" PRIu64 " events), %" PRIu64 " KiB at the end: growth %" PRId64
              " KiB\n",
              rss_warm, warm_at, rss_end, growth);
  if (opt.rss_checked) {
    SOAK_CHECK(growth < static_cast<int64_t>(opt.rss_limit_kib), "rss grew by %" PRId64 " KiB (bound %" PRIu64 ")",
               growth, opt.rss_limit_kib);
  } else {
    std::printf("rss: not held to a bound under ThreadSanitizer (its own memory grows with the run)\n");
  }

  upload_loaders_reset_for_test();
  kiv_log_set_sink(nullptr, nullptr);
  md5_db_destroy(&ctx.md5_db);
  if (g_failures.load() != 0) {
    std::printf("soak FAILED: %" PRIu64 " checks\n", g_failures.load());
    return 1;
  }
  std::printf("soak passed\n");
  return 0;
}
