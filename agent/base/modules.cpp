// The module registry: "@/../var/run/agent_modules", one line per module
// process, "<pid> <module name> <last update, seconds since 1970>", a format
// other tools write too. Beside it, "agent_modules.timeout" keeps the timeout
// of each registration made here, "<pid> <module name> <seconds>".
//
// module_walk reports live registrations only: the process with the line's
// pid runs, it started before the line's time plus one second (a process
// started later cannot have written the line: its pid was reused), and the
// line was written or refreshed within the registration's timeout (180 s for
// lines without a recorded timeout; update_module_time refreshes every 30 s).
//
// Writers (reg_module, update_module_time) read, change and rewrite both
// files under g_mutex (this process's threads) and an exclusive lock on
// "<registry>.lock" (other processes); the new text is written to a
// temporary file and renamed over, so module_walk always sees a whole file.
// module_walk needs no lock for that, but where a rename cannot replace an
// open file (Windows) it reads holding the lock file, so that it never makes
// a writer's rename fail. g_mutex also guards the registrations this process
// made. The registry's path is worked out at every call, since the program
// directory may change (tests).
//
// module_walk keeps both files parsed while neither changes, which a stat
// of each at every walk checks (kivbase::sys::file_stamp): only a version of
// the files that had not changed for kSettleSec seconds when it was read is
// kept, since two writes within one tick of the file system's clock could
// leave the same stamp. Liveness is judged at every walk. g_parsed_mutex
// guards the kept version; it is never held while a callback runs. Each
// thread keeps its own copy of the kept version too, used without the lock
// while the stat shows no change, so walks on many threads share nothing
// they write.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kivbase.h"
#include "paths.h"
#include "shared/stand_in_lock.h"
#include "sys.h"

namespace {

constexpr char kRegistry[] = "@/../var/run/agent_modules";
constexpr char kTimeoutSuffix[] = ".timeout";
constexpr size_t kMaxName = sizeof(module_entry::name) - 1;
// The liveness window of a line whose timeout is not recorded.
constexpr uint64_t kDefaultTimeoutSec = 180;

struct Registration {
  std::string name;
  uint64_t timeout;
};

kiv_stand_in::checked_mutex g_mutex;
// Never destroyed.
std::vector<Registration>& registered() KIV_REQUIRES(g_mutex) {
  static auto* list = new std::vector<Registration>;
  return *list;
}

bool registry_path(std::string& path, std::string& dir) {
  if (!kivbase::expand_path(kRegistry, path)) return false;
  size_t sep = path.find_last_of(kivbase::sys::windows_paths() ? "\\/" : "/");
  dir = sep == std::string::npos ? std::string(".") : path.substr(0, sep);
  return true;
}

bool parse_decimal(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  }
  return true;
}

// One line into an entry; false for anything but three well-formed fields.
bool parse_line(std::string_view line, module_entry& e) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view fields[3];
  size_t count = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (count == 3) return false;
    fields[count++] = line.substr(start, i - start);
  }
  uint64_t pid = 0, time = 0;
  if (count != 3 || !parse_decimal(fields[0], UINT32_MAX, pid) || !valid_name(fields[1]) ||
      !parse_decimal(fields[2], UINT64_MAX, time)) {
    return false;
  }
  e.pid = static_cast<uint32_t>(pid);
  std::memcpy(e.name, fields[1].data(), fields[1].size());
  e.name[fields[1].size()] = '\0';
  e.update_time = time;
  return true;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Calls f(line, number) for each line of `content` (without its '\n'; the
// last may lack one), numbered from 1, until f returns false.
template <class F>
void for_each_line(std::string_view content, F&& f) {
  unsigned number = 0;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (!f(line, ++number)) break;
  }
}

bool mine(const module_entry& e, uint32_t me, const std::vector<Registration>& regs) {
  if (e.pid != me) return false;
  for (const Registration& r : regs) {
    if (r.name == e.name) return true;
  }
  return false;
}

std::string key_of(uint32_t pid, const char* name) { return std::to_string(pid) + " " + name; }

// Rewrites the registry with this process's lines for `regs` set to the
// current time, keeping every other line as it stands, and the timeouts
// beside it: ours, and the others' whose line is still there. REQUIRES: g_mutex.
int32_t rewrite_locked(const std::vector<Registration>& regs) {
  std::string path, dir;
  if (!registry_path(path, dir)) {
    error_output(1, "kivbase", __LINE__, "module registry: program directory unknown");
    return -1;
  }
  if (uint32_t err = kivbase::sys::make_dirs(dir)) {
    error_output(1, "kivbase", __LINE__, "module registry: cannot make %s, error %u", dir.c_str(), err);
    return -1;
  }
  uint32_t err = 0;
  kivbase::sys::FileLock* lock = kivbase::sys::lock_file(path + ".lock", &err);
  if (lock == nullptr) {
    error_output(1, "kivbase", __LINE__, "module registry: cannot lock %s.lock, error %u", path.c_str(), err);
    return -1;
  }
  const std::string timeout_path = path + kTimeoutSuffix;
  std::string content, timeouts;
  bool missing = false;
  err = kivbase::sys::read_file(path, content, missing);
  if (err == 0 || missing) {
    bool no_timeouts = false;
    if (kivbase::sys::read_file(timeout_path, timeouts, no_timeouts) != 0) timeouts.clear();  // advisory only
  }
  if (err != 0 && !missing) {
    kivbase::sys::unlock_file(lock);
    error_output(1, "kivbase", __LINE__, "module registry: cannot read %s, error %u", path.c_str(), err);
    return -1;
  }
  const uint32_t me = kivbase::sys::current_pid();
  std::string out;
  std::vector<std::string> kept;  // "<pid> <name>" of the others' lines kept
  for_each_line(content, [&](std::string_view line, unsigned) {
    if (blank(line)) return true;
    module_entry e{};
    const bool parsed = parse_line(line, e);
    if (parsed && mine(e, me, regs)) return true;
    if (parsed) kept.push_back(key_of(e.pid, e.name));
    out.append(line);  // other processes' lines (and lines we cannot read) stay as they are
    out.push_back('\n');
    return true;
  });
  const std::string stamp = std::to_string(kivbase::sys::unix_time_sec());
  std::string timeout_out;
  for_each_line(timeouts, [&](std::string_view line, unsigned) {
    module_entry e{};
    if (!parse_line(line, e) || mine(e, me, regs)) return true;
    for (const std::string& k : kept) {
      if (k == key_of(e.pid, e.name)) {
        timeout_out.append(line).push_back('\n');
        break;
      }
    }
    return true;
  });
  for (const Registration& r : regs) {
    out.append(std::to_string(me)).append(" ").append(r.name).append(" ").append(stamp).append("\n");
    timeout_out.append(key_of(me, r.name.c_str())).append(" ").append(std::to_string(r.timeout)).append("\n");
  }
  err = kivbase::sys::write_file_atomic(path, out);
  uint32_t timeout_err = err == 0 ? kivbase::sys::write_file_atomic(timeout_path, timeout_out) : 0;
  kivbase::sys::unlock_file(lock);
  if (err != 0) {
    error_output(1, "kivbase", __LINE__, "module registry: cannot write %s, error %u", path.c_str(), err);
    return -1;
  }
  if (timeout_err != 0) {
    // The registration stands; walkers give it the default timeout.
    error_output(1, "kivbase", __LINE__, "module registry: cannot write %s, error %u", timeout_path.c_str(),
                 timeout_err);
  }
  return 0;
}

// The recorded timeout of the line of `pid` and `name`, or the default.
uint64_t timeout_of(const std::vector<module_entry>& timeouts, const module_entry& e) {
  for (const module_entry& t : timeouts) {
    if (t.pid == e.pid && std::strcmp(t.name, e.name) == 0) return t.update_time;
  }
  return kDefaultTimeoutSec;
}

// When the process `pid` started, as process_start_ms gives it; this
// process's own start is read once (it runs, and its start stays).
kivbase::sys::ProcessState start_of(uint32_t pid, uint32_t me, uint64_t* start_ms) {
  thread_local uint32_t own_pid = 0;
  thread_local uint64_t own_start_ms = 0;
  if (pid == me && own_pid == me) {
    *start_ms = own_start_ms;
    return kivbase::sys::ProcessState::running;
  }
  kivbase::sys::ProcessState state = kivbase::sys::process_start_ms(pid, start_ms);
  if (pid == me && state == kivbase::sys::ProcessState::running) {
    own_pid = me;
    own_start_ms = *start_ms;
  }
  return state;
}

// Whether the line stands for a module process that still runs (see the top).
bool live(const module_entry& e, uint64_t timeout, uint64_t now, uint32_t me) {
  if (e.update_time > now ? e.update_time - now > timeout : now - e.update_time > timeout) return false;
  uint64_t start_ms = 0;
  switch (start_of(e.pid, me, &start_ms)) {
    case kivbase::sys::ProcessState::gone:
      return false;
    case kivbase::sys::ProcessState::unknown:
      return true;  // runs, as far as we can tell
    case kivbase::sys::ProcessState::running:
      break;
  }
  return start_ms < (e.update_time + 1) * 1000;  // the window above keeps the time far from overflow
}

// One line of the registry as the walk uses it: a well-formed entry with its
// timeout, or the number of a malformed line (logged at every walk).
struct WalkLine {
  bool malformed;
  unsigned number;
  module_entry entry;
  uint64_t timeout;
};
using WalkLines = std::vector<WalkLine>;

WalkLines parse_registry(std::string_view content, std::string_view timeout_text) {
  std::vector<module_entry> timeouts;
  for_each_line(timeout_text, [&](std::string_view line, unsigned) {
    module_entry t{};
    if (parse_line(line, t)) timeouts.push_back(t);
    return true;
  });
  WalkLines lines;
  for_each_line(content, [&](std::string_view line, unsigned number) {
    if (blank(line)) return true;
    WalkLine w{false, number, {}, 0};
    w.malformed = !parse_line(line, w.entry);
    if (!w.malformed) w.timeout = timeout_of(timeouts, w.entry);
    lines.push_back(w);
    return true;
  });
  return lines;
}

// The files as last parsed, with the stamps they had before they were read.
struct ParsedRegistry {
  std::string path;
  kivbase::sys::FileStamp registry;
  bool timeouts_missing = false;
  kivbase::sys::FileStamp timeouts;
  std::shared_ptr<const WalkLines> lines;
};
kiv_stand_in::checked_mutex g_parsed_mutex;
// Never destroyed.
ParsedRegistry& parsed() KIV_REQUIRES(g_parsed_mutex) {
  static auto* p = new ParsedRegistry;
  return *p;
}

// Whether `p` is the version of the files at `path` with these stamps.
bool same_version(const ParsedRegistry& p, const std::string& path, const kivbase::sys::FileStamp& registry,
                  bool timeouts_missing, const kivbase::sys::FileStamp& timeouts) {
  return p.lines != nullptr && p.path == path && p.registry == registry && p.timeouts_missing == timeouts_missing &&
         (timeouts_missing || p.timeouts == timeouts);
}

constexpr int64_t kSettleSec = 2;

bool settled(const kivbase::sys::FileStamp& stamp, uint64_t now) {
  const int64_t changed = stamp.ctime_sec > stamp.mtime_sec ? stamp.ctime_sec : stamp.mtime_sec;
  return static_cast<int64_t>(now) - changed >= kSettleSec;
}

// The registry's path (as registry_path gives it) for the walk: worked out
// again only when the program directory is another than at this thread's
// last walk.
bool walk_registry_path(std::string& path) {
  thread_local std::string last_program_dir;
  thread_local std::string last_path;
  const std::string program_dir = kivbase::program_dir();
  if (program_dir.empty()) return false;
  if (program_dir != last_program_dir) {
    // As expand_path makes it, from the directory just read.
    std::string joined = program_dir;
    joined.push_back(kivbase::sys::separator());
    joined.append(kRegistry + 1);
    last_path = kivbase::normalize_path(joined, kivbase::sys::windows_paths(), kivbase::sys::separator());
    last_program_dir = program_dir;
  }
  path = last_path;
  return true;
}

}  // namespace

KIV_EXTERN_C int32_t module_walk(module_walk_fn cb, void* arg) {
  if (cb == nullptr) {
    error_output(1, "kivbase", __LINE__, "module_walk: no callback");
    return -1;
  }
  try {
    std::string path;
    if (!walk_registry_path(path)) {
      error_output(1, "kivbase", __LINE__, "module_walk: program directory unknown");
      return -1;
    }
    const std::string timeout_path = path + kTimeoutSuffix;
    kivbase::sys::FileStamp registry_stamp, timeout_stamp;
    bool missing = false;
    bool no_timeouts = false;
    const uint32_t stamp_err = kivbase::sys::file_stamp(path, registry_stamp, missing);
    if (missing) return 0;
    bool stamped = stamp_err == 0 && (kivbase::sys::file_stamp(timeout_path, timeout_stamp, no_timeouts) == 0 ||
                                      no_timeouts);
    // This thread's copy of the kept version first: while the stat shows no
    // change, a walk takes no lock and moves no count another thread moves.
    thread_local ParsedRegistry own;
    const WalkLines* walk_lines = nullptr;
    std::shared_ptr<const WalkLines> lines;
    if (stamped && same_version(own, path, registry_stamp, no_timeouts, timeout_stamp)) {
      walk_lines = own.lines.get();
    } else if (stamped) {
      kiv_stand_in::checked_lock lock(g_parsed_mutex);
      const ParsedRegistry& p = parsed();
      if (same_version(p, path, registry_stamp, no_timeouts, timeout_stamp)) {
        own = p;
        walk_lines = own.lines.get();
      }
    }
    if (walk_lines == nullptr) {
      std::string content;
      uint32_t err = kivbase::sys::read_file_of_writers(path, path + ".lock", content, missing);
      if (missing) return 0;
      if (err != 0) {
        error_output(1, "kivbase", __LINE__, "module_walk: cannot read %s, error %u", path.c_str(), err);
        return -1;
      }
      std::string timeouts;
      bool timeouts_gone = false;
      if (kivbase::sys::read_file_of_writers(timeout_path, path + ".lock", timeouts, timeouts_gone) != 0) {
        timeouts.clear();  // every line gets the default timeout
      }
      lines = std::make_shared<const WalkLines>(parse_registry(content, timeouts));
      const uint64_t now = kivbase::sys::unix_time_sec();
      if (stamped && settled(registry_stamp, now) && (no_timeouts || settled(timeout_stamp, now))) {
        kiv_stand_in::checked_lock lock(g_parsed_mutex);
        parsed() = ParsedRegistry{path, registry_stamp, no_timeouts, timeout_stamp, lines};
        own = parsed();
      }
      walk_lines = lines.get();
    }
    const uint64_t now = kivbase::sys::unix_time_sec();
    const uint32_t me = kivbase::sys::current_pid();
    for (const WalkLine& line : *walk_lines) {
      if (line.malformed) {
        error_output(1, "kivbase", __LINE__, "module_walk: %s:%u: malformed line skipped", path.c_str(), line.number);
        continue;
      }
      if (!live(line.entry, line.timeout, now, me)) continue;
      module_entry e = line.entry;
      if (cb(arg, &e) != 0) break;
    }
  } catch (const std::bad_alloc&) {
    error_output(1, "kivbase", __LINE__, "module_walk: out of memory");
    return -1;
  }
  return 0;
}

KIV_EXTERN_C int32_t load_keepalive_resource(void) {
  try {
    std::string path, dir;
    if (!registry_path(path, dir)) {
      error_output(1, "kivbase", __LINE__, "load_keepalive_resource: program directory unknown");
      return -1;
    }
    if (uint32_t err = kivbase::sys::make_dirs(dir)) {
      error_output(1, "kivbase", __LINE__, "load_keepalive_resource: cannot make %s, error %u", dir.c_str(), err);
      return -1;
    }
    uint32_t err = 0;
    kivbase::sys::FileLock* lock = kivbase::sys::lock_file(path + ".lock", &err);
    if (lock == nullptr) {
      error_output(1, "kivbase", __LINE__, "load_keepalive_resource: cannot lock %s.lock, error %u", path.c_str(),
                   err);
      return -1;
    }
    kivbase::sys::unlock_file(lock);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

KIV_EXTERN_C int32_t reg_module(const char* name, int32_t timeout) {
  if (name == nullptr || !valid_name(name) || timeout <= 0) {
    error_output(1, "kivbase", __LINE__, "reg_module: bad module name or timeout (%s, %d)",
                 name != nullptr ? name : "(null)", static_cast<int>(timeout));
    return -1;
  }
  try {
    kiv_stand_in::checked_lock lock(g_mutex);
    const Registration reg{std::string(name), static_cast<uint64_t>(timeout)};
    int32_t rc = rewrite_locked({reg});
    if (rc != 0) return rc;
    std::vector<Registration>& regs = registered();
    bool known = false;
    for (Registration& r : regs) {
      if (r.name == name) {
        r.timeout = reg.timeout;
        known = true;
      }
    }
    if (!known) regs.push_back(reg);
  } catch (const std::bad_alloc&) {
    error_output(1, "kivbase", __LINE__, "reg_module: out of memory");
    return -1;
  }
  return 0;
}

KIV_EXTERN_C int32_t update_module_time(void) {
  try {
    kiv_stand_in::checked_lock lock(g_mutex);
    if (registered().empty()) return 0;
    return rewrite_locked(registered());
  } catch (const std::bad_alloc&) {
    error_output(1, "kivbase", __LINE__, "update_module_time: out of memory");
    return -1;
  }
}
