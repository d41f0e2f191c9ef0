// The process primitives on Linux, from /proc. Each one opens what it needs
// and closes it before returning. Shared state: the /proc root, guarded by a
// mutex, and three facts kept between calls, each under its own mutex or
// atomic: the user name of each uid (see user_of), that pid 1 has the parent
// 0 (see parent_of) and a process of each audit session (see
// logon_session_of). The mutexes are cp_module_mutex (core/lock.h), so the
// compiler checks that each guarded fact is touched only under its own.
// Callable from any thread.
//
// The command line is the argument vector joined by single spaces, each
// argument that holds white space or a double quote (or is empty) quoted
// the way Windows command lines are, so that both targets give the same
// text for the same process. The user is the name of the real uid. The
// logon session is the audit session (/proc/<pid>/sessionid).
//
// Every text is made valid UTF-8 (bytes that are not become U+FFFD) before
// it goes into a record or an event, since it ends up in a JSON message. A
// command line or current directory too long for its field keeps its
// longest prefix of whole characters (logged at level 3 with the pid and the
// full length), and so does an image path, told as changed so that nobody
// opens it by that name; a user name that does not fit fails its read.
#include "os/reader_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/guard.h"
#include "core/lock.h"
#include "core/log.h"
#include "os/os.h"

namespace {

constexpr uint32_t kUnsetSession = 4294967295u;
// Logon type given for a live audit session: an interactive logon.
constexpr uint32_t kLogonInteractive = 2;

cp_module_mutex g_root_mutex;
std::string g_root GUARDED_BY(g_root_mutex) = "/proc";
// Raised whenever the root changes: what was learnt under another root is
// not used.
std::atomic<uint32_t> g_root_generation{0};
// The generation under which pid 1 was read with the parent 0, plus one; 0
// while it was not.
std::atomic<uint32_t> g_init_parent_known{0};

std::string proc_path(uint32_t pid, const char* leaf) {
  cp_module_lock lock(g_root_mutex);
  return g_root + "/" + std::to_string(pid) + "/" + leaf;
}

// Reads up to `max` bytes of a file; false when it cannot be opened or read.
// `one_record`: a file that the kernel makes whole at its first read (stat,
// sessionid) or a regular file, where a read shorter than asked reached the
// end, so no read is made to find it.
bool read_file(const std::string& path, std::string* out, size_t max, bool one_record = false) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char chunk[4096];
  bool ok = true;
  while (out->size() < max) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(chunk, static_cast<size_t>(n));
    if (one_record && static_cast<size_t>(n) < sizeof(chunk)) break;
  }
  close(fd);
  return ok;
}

// The kernel gives at most a page for the target of a /proc link.
constexpr size_t kLinkMax = 4096;
// A command line is held in the process's own memory, which the kernel
// limits (a quarter of the stack limit); this bounds what is read of it.
constexpr size_t kCmdlineReadMax = size_t{16} << 20;

// The target of a link, at most kLinkMax bytes of it; false when it
// cannot be read.
bool read_link_raw(const std::string& path, std::string* out) {
  char target[kLinkMax];
  ssize_t n = readlink(path.c_str(), target, sizeof(target));
  if (n <= 0) return false;
  out->assign(target, static_cast<size_t>(n));
  return true;
}

// `text` as valid UTF-8 into `field` of `size` bytes, cut at a whole
// character when too long (logged with the pid and the full length).
void fit_cut(const std::string& text, char* field, size_t size, const char* what, uint32_t pid) {
  if (utf8_valid_field(text.data(), text.size(), field, size) == text_fit::cut) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "%s of pid %d cut to %u bytes (full length %u bytes)", what,
           static_cast<int32_t>(pid), static_cast<uint32_t>(std::strlen(field)), static_cast<uint32_t>(text.size()));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; }

void append_quoted(std::string* out, const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    if (is_space(c) || c == '"') plain = false;
  }
  if (plain) {
    out->append(arg);
    return;
  }
  out->push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out->append(backslashes * 2 + 1, '\\');
    } else {
      out->append(backslashes, '\\');
    }
    backslashes = 0;
    out->push_back(c);
  }
  out->append(backslashes * 2, '\\');
  out->push_back('"');
}

// The command line as one text; false when it cannot be read or is empty.
bool read_cmdline(uint32_t pid, std::string* out) {
  std::string raw;
  // All of it: whether the last argument kept is quoted depends on all of
  // its bytes, and the full length is logged when the text is cut.
  if (!read_file(proc_path(pid, "cmdline"), &raw, kCmdlineReadMax)) return false;
  while (!raw.empty() && raw.back() == 0) raw.pop_back();
  if (raw.empty()) return false;
  out->clear();
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (!out->empty() || start > 0) out->push_back(' ');
    append_quoted(out, raw.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// Pid 1 is the init of the pid namespace: it lives as long as the namespace
// (and so as this process) and the kernel shows its parent as 0, so once it
// has been read so it is not read again. Every ancestry walk ends there.
int32_t parent_of(uint32_t pid, uint32_t* ppid) {
  const uint32_t generation = g_root_generation.load(std::memory_order_acquire);
  if (pid == 1 && g_init_parent_known.load(std::memory_order_acquire) == generation + 1) {
    *ppid = 0;
    return 0;
  }
  std::string stat;
  if (!read_file(proc_path(pid, "stat"), &stat, 4096, true)) {
    // Worded as on Windows, where this step opens the process (core/log.h).
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "OpenProcess fail");
    return -1;
  }
  // The command name may hold spaces and parentheses: the fields start
  // after the last ')'.
  size_t close_paren = stat.rfind(')');
  char state = 0;
  int parent = -1;
  if (close_paren == std::string::npos ||
      std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &parent) != 2 || parent < 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "NtQueryInformationProcess_ fail");
    return -1;
  }
  *ppid = static_cast<uint32_t>(parent);
  if (pid == 1 && parent == 0) g_init_parent_known.store(generation + 1, std::memory_order_release);
  return 0;
}

// The link's own text when it is valid UTF-8 and fits; else the text made
// valid and cut at a whole character, which is told as changed.
int32_t image_path_of(uint32_t pid, char* buffer, uint32_t size) {
  std::string target;
  if (!read_link_raw(proc_path(pid, "exe"), &target)) return -1;
  const text_fit fit = utf8_valid_field(target.data(), target.size(), buffer, size);
  if (fit == text_fit::failed) {
    buffer[0] = 0;
    return -1;
  }
  // The kernel cuts a target longer than its page without saying so.
  const bool cut = fit == text_fit::cut || target.size() >= kLinkMax;
  if (cut) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL_WINDOWS, "%s of pid %d cut to %u bytes (full length %u bytes)", "image path",
           static_cast<int32_t>(pid), static_cast<uint32_t>(std::strlen(buffer)), static_cast<uint32_t>(target.size()));
  }
  const bool same = !cut && std::strlen(buffer) == target.size() && std::memcmp(buffer, target.data(), target.size()) == 0;
  return same ? 0 : kOsPathChanged;
}

int32_t image_status_of(uint32_t pid, md5_file_status* out) {
  // stat follows the link to the file the process runs, not to its path.
  return md5_fs_stat(proc_path(pid, "exe").c_str(), out) == 0 ? 0 : -1;
}

int32_t image_live_name_of(uint32_t pid, char* buffer, uint32_t size) {
  const std::string name = proc_path(pid, "exe");
  if (name.size() >= size) return -1;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return 0;
}

// The account database the names come from. getpwuid_r parses it at every
// call, which costs more than all the rest of an event's reads: the name of
// each uid is kept while the file stays the same (device, inode, size and
// both times), which a stat at each call checks, so a renamed user shows as
// soon as the file changes. A name found while the file was changed less
// than kSettleSec seconds ago is not kept: a second change within the same
// tick of the file system's clock would leave the file's times as they
// were. Names that come from other sources of the name service are not
// seen to change: no name is kept longer than kNameMaxAgeSec seconds.
constexpr char kAccountDatabase[] = "/etc/passwd";
constexpr int64_t kSettleSec = 2;
constexpr int64_t kNameMaxAgeSec = 10;

struct file_stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const file_stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// False when the file cannot be examined (then nothing is kept).
bool stamp_of(const char* path, file_stamp* stamp) {
  struct stat st{};
  if (stat(path, &st) != 0) return false;
  stamp->dev = st.st_dev;
  stamp->ino = st.st_ino;
  stamp->size = st.st_size;
  stamp->mtime = st.st_mtim;
  stamp->ctime = st.st_ctim;
  return true;
}

int64_t clock_sec(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec);
}

struct known_name {
  std::string name;  // empty: the uid has no name
  file_stamp stamp;
  int64_t found_sec;  // monotonic
};

cp_module_mutex g_names_mutex;
std::unordered_map<uint32_t, known_name> g_names GUARDED_BY(g_names_mutex);

// The name of `uid` as getpwuid_r gives it; false when there is none.
bool look_up_name(uint32_t uid, std::string* name) {
  passwd entry{};
  passwd* found = nullptr;
  char scratch[4096];
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, scratch, sizeof(scratch), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return false;
  }
  name->assign(found->pw_name);
  return true;
}

// The name of `uid` (empty when it has none), from the kept names while the
// account database is unchanged.
std::string name_of(uint32_t uid) {
  file_stamp stamp;
  const bool stamped = stamp_of(kAccountDatabase, &stamp);
  const int64_t now = clock_sec(CLOCK_MONOTONIC);
  if (stamped) {
    cp_module_lock lock(g_names_mutex);
    auto it = g_names.find(uid);
    if (it != g_names.end() && it->second.stamp == stamp && now - it->second.found_sec < kNameMaxAgeSec) {
      return it->second.name;
    }
  }
  std::string name;
  if (!look_up_name(uid, &name)) name.clear();
  if (stamped && clock_sec(CLOCK_REALTIME) - static_cast<int64_t>(stamp.ctime.tv_sec) >= kSettleSec) {
    cp_module_lock lock(g_names_mutex);
    g_names[uid] = known_name{name, stamp, now};
  }
  return name;
}

// The real uid from /proc/<pid>/status, read only as far as its line.
bool real_uid_of(uint32_t pid, unsigned long* uid) {
  int fd = open(proc_path(pid, "status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string status;
  char chunk[4096];
  bool found = false;
  bool failed = false;
  while (!found && status.size() < 16384) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    failed = n < 0;
    if (n <= 0) break;
    status.append(chunk, static_cast<size_t>(n));
    size_t at = status.find("\nUid:");
    found = at != std::string::npos && status.find('\n', at + 1) != std::string::npos;
  }
  close(fd);
  if (failed) return false;
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  char* end = nullptr;
  *uid = std::strtoul(status.c_str() + at + 5, &end, 10);
  return end != status.c_str() + at + 5;
}

int32_t user_of(uint32_t pid, char* buffer, uint32_t size) {
  unsigned long uid = 0;
  if (!real_uid_of(pid, &uid)) return -1;
  const std::string name = name_of(static_cast<uint32_t>(uid));
  if (name.empty() || utf8_valid_field(name.data(), name.size(), buffer, size) != text_fit::whole) {
    buffer[0] = 0;
    return -1;
  }
  return 0;
}

uint32_t audit_session_of(const std::string& path) {
  std::string text;
  if (!read_file(path, &text, 64, true)) return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (end == text.c_str() || value >= kUnsetSession) return 0;
  return static_cast<uint32_t>(value);
}

// The process last found in each audit session, with the root generation
// it was found under.
constexpr size_t kSessionsKept = 1024;
cp_module_mutex g_sessions_mutex;
std::unordered_map<uint32_t, uint32_t> g_session_pids GUARDED_BY(g_sessions_mutex);  // session -> pid
uint32_t g_sessions_generation GUARDED_BY(g_sessions_mutex) = 0;

bool session_pid_known(uint32_t session_id, uint32_t generation, uint32_t* pid) {
  cp_module_lock lock(g_sessions_mutex);
  if (g_sessions_generation != generation) return false;
  auto it = g_session_pids.find(session_id);
  if (it == g_session_pids.end()) return false;
  *pid = it->second;
  return true;
}

void session_pid_keep(uint32_t session_id, uint32_t generation, uint32_t pid) {
  cp_module_lock lock(g_sessions_mutex);
  if (g_sessions_generation != generation || g_session_pids.size() >= kSessionsKept) {
    g_session_pids.clear();
    g_sessions_generation = generation;
  }
  if (pid != 0) {
    g_session_pids[session_id] = pid;
  } else {
    g_session_pids.erase(session_id);
  }
}

// A logon session exists for an audit session while some process runs in
// it; its logon id is the audit session id. The process found last is asked
// first: while it still runs in the session, /proc need not be searched.
int32_t logon_session_of(uint32_t session_id, uint32_t* login_id, uint32_t* login_type) {
  if (session_id == 0 || session_id == kUnsetSession) return -1;
  std::string root;
  uint32_t generation = 0;
  {
    cp_module_lock lock(g_root_mutex);
    root = g_root;
    generation = g_root_generation.load(std::memory_order_relaxed);
  }
  uint32_t known = 0;
  uint32_t found = 0;
  if (session_pid_known(session_id, generation, &known) &&
      audit_session_of(root + "/" + std::to_string(known) + "/sessionid") == session_id) {
    found = known;
  }
  if (found == 0) {
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      unsigned long pid = std::strtoul(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != 0 || pid == 0) continue;
      if (audit_session_of(root + "/" + entry->d_name + "/sessionid") == session_id) {
        found = static_cast<uint32_t>(pid);
        break;
      }
    }
    closedir(dir);
    if (found != known) session_pid_keep(session_id, generation, found);
  }
  if (found == 0) return -1;
  *login_id = session_id;
  *login_type = kLogonInteractive;
  return 0;
}

bool pid_in_range(int32_t pid) { return pid > 0; }

// The entries below build names and texts in std::strings and keep facts in
// maps: a read the library fails (out of memory) is a read that failed,
// told by the guard, never an exception into the caller. Each writes its
// output only once every text it needs is made, so a failed read leaves it
// as an unreadable one does.

int32_t parent_reader(uint32_t pid, uint32_t* ppid) {
  if (ppid == nullptr) return -1;
  return guarded("process reader get_process_parentid", -1, [&] { return parent_of(pid, ppid); });
}

int32_t image_reader(uint32_t pid, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return -1;
  return guarded("process reader image_path", -1, [&] { return image_path_of(pid, buffer, size); });
}

int32_t user_reader(uint32_t pid, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return -1;
  return guarded("process reader user_name", -1, [&] { return user_of(pid, buffer, size); });
}

os_text_read command_line_reader(uint32_t pid, char* field, uint32_t size) {
  if (field == nullptr || size == 0) return {os_text_status::unreadable, 0};
  return guarded("process reader command_line", os_text_read{os_text_status::unreadable, 0}, [&]() -> os_text_read {
    std::string cmdline;
    if (!read_cmdline(pid, &cmdline)) return {os_text_status::unreadable, 0};
    fit_cut(cmdline, field, size, "command line", pid);
    return {os_text_status::read, 0};
  });
}

os_text_read current_dir_reader(uint32_t pid, char* field, uint32_t size) {
  if (field == nullptr || size == 0) return {os_text_status::unreadable, 0};
  return guarded("process reader current_dir", os_text_read{os_text_status::unreadable, 0}, [&]() -> os_text_read {
    std::string cwd;
    if (!read_link_raw(proc_path(pid, "cwd"), &cwd)) return {os_text_status::unreadable, 0};
    fit_cut(cwd, field, size, "current directory", pid);
    return {os_text_status::read, 0};
  });
}

int32_t logon_reader(uint32_t session_id, uint32_t* login_id, uint32_t* login_type) {
  if (login_id == nullptr || login_type == nullptr) return -1;
  return guarded("process reader get_logon_session_info", -1,
                 [&] { return logon_session_of(session_id, login_id, login_type); });
}

int32_t image_status_reader(uint32_t pid, md5_file_status* out) {
  if (out == nullptr) return -1;
  return guarded("process reader image_status", -1, [&] { return image_status_of(pid, out); });
}

int32_t image_live_name_reader(uint32_t pid, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return -1;
  return guarded("process reader image_live_name", -1, [&] { return image_live_name_of(pid, buffer, size); });
}

const process_reader kReader = {pid_in_range,        parent_reader,         image_reader,
                                 command_line_reader, user_reader,           current_dir_reader,
                                 logon_reader,        image_status_reader,   image_live_name_reader};

}  // namespace

const process_reader* os_real_reader() { return &kReader; }

void os_linux_set_proc_root(const char* root) {
  cp_module_lock lock(g_root_mutex);
  g_root = root != nullptr ? root : "/proc";
  g_root_generation.fetch_add(1, std::memory_order_acq_rel);
}
