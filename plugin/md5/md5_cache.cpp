// The MD5 memory cache and the export get_md5_info: a path's MD5 is served
// from md5_hash, then from the database, and computed only when neither
// holds it for the file as the system shows it now (md5_cache.h).
#include "md5/md5_cache.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cap_process_api.h"
#include "core/alloc.h"
#include "core/context.h"
#include "core/guard.h"
#include "core/lock.h"
#include "core/read_lock.h"
#include "core/log.h"
#include "md5/md5_db.h"
#include "os/md5_fs.h"

namespace {

constexpr int64_t kMaxFileSize = 52428800;  // 50 MiB: larger files are never hashed
constexpr uint32_t kIdleSeconds = 600;       // an entry unused for longer may be evicted
constexpr uint32_t kEvictInterval = 5;       // at most one eviction attempt per 5 s while full
constexpr int64_t kNsPerSec = 1000000000;

// Uptime of the last eviction attempt.
uint32_t g_last_evict_time GUARDED_BY(g_process_context.md5_mutex) = 0;

// The key length of a path: its bytes without the terminator.
uint32_t key_length(const char* path) { return static_cast<uint32_t>(std::strlen(path)); }

// Whole seconds of a time in nanoseconds, rounded down also before 1970.
int64_t whole_seconds(int64_t ns) { return ns >= 0 ? ns / kNsPerSec : -((-ns + kNsPerSec - 1) / kNsPerSec); }

bool fits_32_bits(int64_t seconds) { return seconds >= 0 && seconds <= 0xFFFFFFFFll; }

// Whether an MD5 stored at `stored_ns` for `stored` may be served for the
// file whose status is `now`: the same file and content, and not stored in
// the very second the file was last changed, where a change after the hash
// with its times put back would show no difference. Both times count as a
// change (the change time where the system keeps it; the write time, which
// on Windows is the only one); a time that lies ahead of the store, put
// there by a user, does not make the file hashed at every use: a later
// change moves the change time on Linux, and shows nothing on Windows either way.
bool still_current(const md5_file_status& stored, int64_t stored_ns, const md5_file_status& now) {
  // A time beyond 32 bits of seconds never matches, as it never has.
  if (!fits_32_bits(now.mtime) || !fits_32_bits(now.ctime)) return false;
  if (!md5_fs_same_file(stored, now)) return false;
  const int64_t stored_sec = whole_seconds(stored_ns);
  return stored_sec != whole_seconds(now.ctime_ns) && stored_sec != whole_seconds(now.mtime_ns);
}

// The MD5 of the regular file that `name` opens, of at most kMaxFileSize
// bytes, as 32 hexadecimal characters, when that file's own status is
// `expect`; `rc` is what md5_fs_hash gave.
int32_t hash_file(const char* name, const md5_file_status& expect, md5_fs_match match,
                  char (&hex)[sizeof(md5_info::md5_content)], uint32_t* new_file) {
  unsigned char digest[16];
  const char* what = "";
  int32_t rc = md5_fs_hash(name, kMaxFileSize, &expect, digest, &what, match);
  if (rc == kMd5FsNotRegular) {
    CP_LOG_LIMITED_KEYED(name, LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%s is not a regular file", name);
    return rc;
  }
  if (rc == kMd5FsTooBig) {
    // The file grew past the limit after its status was taken.
    if (new_file != nullptr) *new_file = 1;
    CP_LOG_LIMITED_KEYED(name, LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "file is too big, %s holds more than %I64u bytes",
                         name, static_cast<unsigned long long>(kMaxFileSize));
    return rc;
  }
  if (rc == kMd5FsChanged) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s is not the file looked up, not hashed", name);
    return rc;
  }
  if (rc != 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s %s fail, error %d", what, name, static_cast<int>(rc));
    return rc;
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  hex[32] = '\0';
  return 0;
}

void copy_md5(char* out, int32_t size, const char* md5) {
  size_t limit = static_cast<size_t>(size) - 1;
  size_t n = strnlen(md5, limit);
  std::memcpy(out, md5, n);
  out[n] = '\0';
}

// A hit's refresh of the entry's update_time, written only when the second
// changes: callers on many threads hit the same entries, and a line written
// at every hit moves between their cores. Hits under the shared side make
// it at once, so it is one atomic.
void refresh_last_use(md5_info* info) {
  const uint32_t now = get_uptime_sec();
  std::atomic_ref<uint32_t> last_use(info->update_time);
  if (last_use.load(std::memory_order_relaxed) != now) last_use.store(now, std::memory_order_relaxed);
}

// What a lookup found: served (the output holds the MD5), or a file to hash.
enum class lookup_result { served, hash };

// The memory table, then the database, for the file `key` names with
// status `st`. Under md5_mutex.
lookup_result look_up(const char* key, const md5_file_status& st, char* md5, int32_t size)
    REQUIRES(g_process_context.md5_mutex) EXCLUDES(g_process_context.md5_read_lock) {
  md5_info* entry = nullptr;
  bool hit = false;
  {
    cp_shared_lock reading(g_process_context.md5_read_lock);
    hit = md5_hash_search(key, md5, size, &entry) == 0;
  }
  // The entry stays as it is while md5_mutex is held: every change of the
  // table holds it.
  if (hit) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "proc_path:%s, md5:%s, ctime: %lu, mtime: %lu", key, md5,
           static_cast<unsigned long>(entry->ctime), static_cast<unsigned long>(entry->mtime));
    if (still_current(entry->file, entry->stored_ns, st)) return lookup_result::served;
    return lookup_result::hash;
  }
  // The row is read whole: a caller's short buffer must not put a cut MD5
  // into the table that serves every later caller.
  md5_row row{};
  if (md5_db_search(key, key_length(key), &row) == 0) {
    copy_md5(md5, size, row.md5);
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "proc_path:%s, md5:%s, ctime: %lu, mtime: %lu", key, row.md5,
           static_cast<unsigned long>(row.ctime), static_cast<unsigned long>(row.mtime));
    if (still_current(row.file, row.stored_ns, st)) {
      cp_exclusive_lock readers_out(g_process_context.md5_read_lock);
      md5_hash_add(key, row.md5, row.file, row.stored_ns);
      return lookup_result::served;
    }
  }
  return lookup_result::hash;
}

// A name to hash a file through, and how what it opens must match.
struct hash_name {
  const char* name;  // null: none
  md5_fs_match match;
};

// Hashes the file through each name in turn until one opens the file of
// status `st`, and stores the MD5 under `key` with that status. The last
// name's result (0 when one was hashed).
int32_t hash_and_store(const char* key, const hash_name* names, size_t count, const md5_file_status& st, char* md5,
                       int32_t size, uint32_t* new_file)
    REQUIRES(g_process_context.md5_mutex) EXCLUDES(g_process_context.md5_read_lock) {
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "new file, need calc md5");
  char hex[sizeof(md5_info::md5_content)] = {};
  int32_t hashed = -1;
  for (size_t i = 0; i < count; ++i) {
    if (names[i].name == nullptr) continue;
    hashed = hash_file(names[i].name, st, names[i].match, hex, new_file);
    // A file of another kind or size is refused whichever name reaches it.
    if (hashed == 0 || hashed == kMd5FsNotRegular || hashed == kMd5FsTooBig) break;
  }
  if (hashed != 0) {
    md5[0] = '\0';  // nothing of a stale entry or row is given out
    return hashed;
  }
  copy_md5(md5, size, hex);
  md5_row row{};
  std::memcpy(row.md5, hex, sizeof(row.md5));
  row.file = st;
  row.mtime = static_cast<uint32_t>(st.mtime);
  row.ctime = static_cast<uint32_t>(st.ctime);
  row.stored_ns = md5_fs_now_ns();
  {
    cp_exclusive_lock readers_out(g_process_context.md5_read_lock);
    md5_hash_add(key, hex, st, row.stored_ns);
  }
  md5_db_insert(key, key_length(key), row);
  if (new_file != nullptr) *new_file = 1;
  return 0;
}

// Whether a file of status `st` may be hashed at all: a directory, device,
// FIFO or socket may never end; the whole 64-bit size counts (a file of
// 4 GiB and 1 KiB is not a 1 KiB file).
bool hashable(const char* path, const md5_file_status& st, uint32_t* new_file) {
  if (!st.regular) {
    CP_LOG_LIMITED_KEYED(path, LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%s is not a regular file", path);
    return false;
  }
  if (st.size > kMaxFileSize) {
    if (new_file != nullptr) *new_file = 1;
    CP_LOG_LIMITED_KEYED(path, LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "file is too big, the size is %I64u",
                   static_cast<unsigned long long>(st.size));
    return false;
  }
  return true;
}

// A memory hit for the unchanged file `key` names with status `st`, under
// the shared side alone: the lines, the refresh and the output of a hit of
// the full lookup below, written only when it serves; true then. Anything
// else (no entry, a stale one, no table) is left to the full lookup, which
// then writes its own lines.
// The entry that may be served for `key`'s file of status `st` as it
// stands, else null (no entry, a stale one, no table).
md5_info* current_entry(const char* key, const md5_file_status& st)
    REQUIRES_SHARED(g_process_context.md5_read_lock) {
  xhash_t* table = g_process_context.md5_hash;
  void* value = nullptr;
  if (table == nullptr || xhash_search(table, key, key_length(key), &value) != 0 || value == nullptr) return nullptr;
  auto* entry = static_cast<md5_info*>(value);
  return still_current(entry->file, entry->stored_ns, st) ? entry : nullptr;
}

bool serve_cached(const char* key, const md5_file_status& st, char* md5, int32_t size)
    EXCLUDES(g_process_context.md5_read_lock) {
  cp_shared_lock reading(g_process_context.md5_read_lock);
  md5_info* entry = current_entry(key, st);
  if (entry == nullptr) return false;
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "path %s\n", key);
  refresh_last_use(entry);
  copy_md5(md5, size, entry->md5_content);
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "proc_path:%s, md5:%s, ctime: %lu, mtime: %lu", key, md5,
         static_cast<unsigned long>(entry->ctime), static_cast<unsigned long>(entry->mtime));
  return true;
}

// The MD5 of `key`'s file of status `st` from the cache, else (under
// md5_mutex) hashed through `names`. -1 before start-up, the lock's code
// when it fails, else 0 with *hashed 0 (served or hashed) or
// hash_and_store's result.
int32_t serve_or_hash(const char* key, const md5_file_status& st, const hash_name* names, size_t count, char* md5,
                      int32_t size, uint32_t* new_file, int32_t* hashed)
    EXCLUDES(g_process_context.md5_mutex, g_process_context.md5_read_lock) {
  if (!context_ready()) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN, ret: %d", "context_ready", -1);
    return -1;
  }
  if (serve_cached(key, st, md5, size)) {
    *hashed = 0;
    return 0;
  }
  cp_mutex_lock guard(g_process_context.md5_mutex, LOCK_FAILURE_STEP(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "th_mutex_lock"));
  if (!guard.held()) return guard.code();
  *hashed = look_up(key, st, md5, size) == lookup_result::served
                ? 0
                : hash_and_store(key, names, count, st, md5, size, new_file);
  return guard.unlock(LOCK_FAILURE_STEP(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "th_mutex_unlock"));
}

}  // namespace

int32_t md5_hash_search(const char* path, char* md5, int32_t size, md5_info** entry) {
  xhash_t* table = g_process_context.md5_hash;
  if (table == nullptr || path == nullptr || md5 == nullptr || size < 1) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "path %s\n", path);
  void* value = nullptr;
  int32_t rc = xhash_search(table, path, key_length(path), &value);
  if (rc != 0 || value == nullptr) {
    if (rc == 0) rc = -1;
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN, ret: %d", "search md5 hash", static_cast<int>(rc));
    return rc;
  }
  auto* info = static_cast<md5_info*>(value);
  refresh_last_use(info);
  copy_md5(md5, size, info->md5_content);
  if (entry != nullptr) *entry = info;
  return 0;
}

int32_t md5_hash_add(const char* path, const char* md5, const md5_file_status& file, int64_t stored_ns) {
  xhash_t* table = g_process_context.md5_hash;
  if (table == nullptr || path == nullptr || md5 == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  uint32_t now = get_uptime_sec();
  uint32_t keylen = key_length(path);
  void* existing = nullptr;
  // Replacing a stale entry of the same path does not grow the table.
  bool replaces = xhash_search(table, path, keylen, &existing) == 0;
  if (!replaces && xhash_count(table) >= g_process_context.md5_hash_size) {
    if (now >= g_last_evict_time && now - g_last_evict_time < kEvictInterval) return -1;
    g_last_evict_time = now;
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "reach max md5 hash node num.\n");
    if (xhash_walk(table, &now, md5_hash_evict_cb) != 1) {
      CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "there is no node to del.\n");
      return -1;
    }
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "delete old node suc.\n");
  }
  auto* info = static_cast<md5_info*>(cp_calloc(1, sizeof(md5_info)));
  if (info == nullptr) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN", "malloc md5_info");
    return -1;
  }
  size_t n = strnlen(md5, sizeof(info->md5_content) - 1);
  std::memcpy(info->md5_content, md5, n);
  info->md5_content[n] = '\0';
  info->update_time = now;
  info->mtime = static_cast<uint32_t>(file.mtime);
  info->ctime = static_cast<uint32_t>(file.ctime);
  info->file = file;
  info->stored_ns = stored_ns;
  // The table releases a replaced value with free.
  if (xhash_insert(table, path, keylen, info) != 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN", "insert md5_info");
    free(info);
    return -1;
  }
  return 0;
}

int32_t md5_hash_evict_cb(const void* key, uint32_t keylen, void* value, void* arg) {
  if (key == nullptr || value == nullptr || arg == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return 0;
  }
  uint32_t now = *static_cast<const uint32_t*>(arg);
  const auto* info = static_cast<const md5_info*>(value);
  if (now >= info->update_time && now - info->update_time <= kIdleSeconds) return 0;
  xhash_delete(g_process_context.md5_hash, key, keylen);
  return 1;
}

static int32_t md5_info_of(const char* path, char* md5, int32_t size, uint32_t* new_file) {
  if (path == nullptr || md5 == nullptr || size < 1 || path[0] == '\0') {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  md5[0] = '\0';
  // A bare image name would be hashed relative to the agent's own current
  // directory: some other file, or none.
  if (!md5_fs_path_is_absolute(path)) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s is not an absolute path, no md5", path);
    return -1;
  }
  md5_file_status st{};
  if (md5_fs_stat(path, &st) != 0) {
    CP_LOG_LIMITED_KEYED(path, LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "stat %s failed!", path);
    return -1;
  }
  if (!hashable(path, st, new_file)) return -1;
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s mtime is %I64u, ctime is %I64u", path,
         static_cast<unsigned long long>(st.mtime), static_cast<unsigned long long>(st.ctime));
  const hash_name names[] = {{path, md5_fs_match::same_file}};
  int32_t hashed = 0;
  if (int32_t rc = serve_or_hash(path, st, names, 1, md5, size, new_file, &hashed); rc != 0) return rc;
  // A file that proved to be no regular file or too big is refused as
  // such a file is before the lock; any other failure keeps the result 0.
  return hashed == kMd5FsNotRegular || hashed == kMd5FsTooBig ? -1 : 0;
}

extern "C" int32_t get_md5_info(const char* path, char* md5, int32_t size, uint32_t* new_file) {
  return guarded("get_md5_info", -1, [=] { return md5_info_of(path, md5, size, new_file); });
}

bool md5_image_cached(const char* path, const md5_file_status& status) {
  if (path == nullptr || path[0] == '\0' || !context_ready()) return false;
  cp_shared_lock reading(g_process_context.md5_read_lock);
  return current_entry(path, status) != nullptr;
}

int32_t md5_image_info(const char* path, bool path_changed, const char* live_name, const md5_file_status& status,
                       char* md5, int32_t size, uint32_t* new_file) {
  if (path == nullptr || md5 == nullptr || size < 1 || path[0] == '\0') {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  md5[0] = '\0';
  if (!hashable(path, status, new_file)) return -1;
  // The process's own link first; the path only when it is the system's
  // own text and still names that file (md5_fs_hash checks the file it opened).
  const bool by_path = !path_changed && md5_fs_path_is_absolute(path);
  const hash_name names[] = {{live_name, md5_fs_match::same_content},
                             {by_path ? path : nullptr, md5_fs_match::same_file}};
  int32_t hashed = 0;
  if (int32_t rc = serve_or_hash(path, status, names, 2, md5, size, new_file, &hashed); rc != 0) return rc;
  if (hashed == 0) return 0;
  if (hashed != kMd5FsNotRegular && hashed != kMd5FsTooBig) {
    g_process_context.image_md5_unverified.raise();
    CP_LOG_LIMITED_KEYED(path, LOG_TRACE, SRC_CAP_PROCESS_IMPL, "no file of the image %s that ran could be read, no md5",
                         path);
  }
  return -1;
}

namespace {

struct entry_view_visit {
  void (*visit)(const md5_entry_view& entry, void* arg);
  void* arg;
};

int32_t view_entry(const void* key, uint32_t keylen, void* value, void* arg) {
  const auto* v = static_cast<const entry_view_visit*>(arg);
  const auto* info = static_cast<const md5_info*>(value);
  v->visit(md5_entry_view{static_cast<const char*>(key), keylen, md5_info_last_use(info), info->md5_content}, v->arg);
  return 0;
}

}  // namespace

void md5_cache_view_entries(void (*visit)(const md5_entry_view& entry, void* arg), void* arg) {
  entry_view_visit v{visit, arg};
  xhash_walk(g_process_context.md5_hash, &v, view_entry);
}
