// The MD5 memory cache and the export get_md5_info: a path's MD5 is served
// from md5_hash, then from the database, and computed only when the file's
// modification and change times differ from those recorded with it.
#include "md5/md5_cache.h"

#include <cstdlib>
#include <cstring>

#include "cap_process_api.h"
#include "core/alloc.h"
#include "core/context.h"
#include "core/lock.h"
#include "core/log.h"
#include "md5/md5_db.h"
#include "os/md5_fs.h"

namespace {

constexpr int64_t kMaxFileSize = 52428800;  // 50 MiB: larger files are never hashed
constexpr uint32_t kIdleSeconds = 600;       // an entry unused for longer may be evicted
constexpr uint32_t kEvictInterval = 5;       // at most one eviction attempt per 5 s while full

// Uptime of the last eviction attempt.
uint32_t g_last_evict_time GUARDED_BY(g_process_context.md5_mutex) = 0;

// The key length of a path: its bytes without the terminator.
uint32_t key_length(const char* path) { return static_cast<uint32_t>(std::strlen(path)); }

// The MD5 of a regular file of at most kMaxFileSize bytes as 32
// hexadecimal characters; `rc` is what md5_fs_hash gave.
int32_t hash_file(const char* path, char (&hex)[sizeof(md5_info::md5_content)], uint32_t* new_file) {
  unsigned char digest[16];
  const char* what = "";
  int32_t rc = md5_fs_hash(path, kMaxFileSize, digest, &what);
  if (rc == kMd5FsNotRegular) {
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%s is not a regular file", path);
    return rc;
  }
  if (rc == kMd5FsTooBig) {
    // The file grew past the limit after its status was taken.
    if (new_file != nullptr) *new_file = 1;
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "file is too big, %s holds more than %I64u bytes", path,
           static_cast<unsigned long long>(kMaxFileSize));
    return rc;
  }
  if (rc != 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s %s fail, error %d", what, path, static_cast<int>(rc));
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

// Both times of the file match those recorded: a file time that does not
// fit in 32 bits never matches.
bool times_match(const md5_file_status& st, uint32_t mtime, uint32_t ctime) {
  return st.mtime == static_cast<int64_t>(mtime) && st.ctime == static_cast<int64_t>(ctime);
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
  // Written only when the second changes: callers on many threads hit the
  // same entries, and a line written at every hit moves between their cores.
  const uint32_t now = get_uptime_sec();
  if (info->update_time != now) info->update_time = now;
  copy_md5(md5, size, info->md5_content);
  if (entry != nullptr) *entry = info;
  return 0;
}

int32_t md5_hash_add(const char* path, const char* md5, uint32_t mtime, uint32_t ctime) {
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
  info->mtime = mtime;
  info->ctime = ctime;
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

extern "C" int32_t get_md5_info(const char* path, char* md5, int32_t size, uint32_t* new_file) {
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
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "stat %s failed!", path);
    return -1;
  }
  // A directory, device, FIFO or socket: reading it may never end.
  if (!st.regular) {
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%s is not a regular file", path);
    return -1;
  }
  // The whole 64-bit size: a file of 4 GiB and 1 KiB is not a 1 KiB file.
  if (st.size > kMaxFileSize) {
    if (new_file != nullptr) *new_file = 1;
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "file is too big, the size is %I64u",
           static_cast<unsigned long long>(st.size));
    return -1;
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s mtime is %I64u, ctime is %I64u", path,
         static_cast<unsigned long long>(st.mtime), static_cast<unsigned long long>(st.ctime));
  auto mtime = static_cast<uint32_t>(st.mtime);
  auto ctime = static_cast<uint32_t>(st.ctime);

  if (!context_ready()) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN, ret: %d", "context_ready", -1);
    return -1;
  }
  cp_mutex_lock guard(g_process_context.md5_mutex, LOCK_FAILURE_STEP(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "th_mutex_lock"));
  if (!guard.held()) return guard.code();
  const lock_failure unlock_failed = LOCK_FAILURE_STEP(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "th_mutex_unlock");

  uint32_t length = key_length(path);
  md5_info* entry = nullptr;
  if (md5_hash_search(path, md5, size, &entry) == 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "proc_path:%s, md5:%s, ctime: %lu, mtime: %lu", path, md5,
           static_cast<unsigned long>(entry->ctime), static_cast<unsigned long>(entry->mtime));
    if (times_match(st, entry->mtime, entry->ctime)) return guard.unlock(unlock_failed);
  } else {
    uint32_t row_mtime = 0;
    uint32_t row_ctime = 0;
    // The row is read whole: a caller's short buffer must not put a cut MD5
    // into the table that serves every later caller.
    char row_md5[sizeof(md5_info::md5_content)] = {};
    if (md5_db_search(path, length, row_md5, static_cast<int32_t>(sizeof(row_md5)), &row_mtime, &row_ctime) == 0) {
      copy_md5(md5, size, row_md5);
      CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "proc_path:%s, md5:%s, ctime: %lu, mtime: %lu", path, row_md5,
             static_cast<unsigned long>(row_ctime), static_cast<unsigned long>(row_mtime));
      if (times_match(st, row_mtime, row_ctime)) {
        md5_hash_add(path, row_md5, mtime, ctime);
        return guard.unlock(unlock_failed);
      }
    }
  }

  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "new file, need calc md5");
  char hex[sizeof(md5_info::md5_content)] = {};
  int32_t hashed = hash_file(path, hex, new_file);
  if (hashed == 0) {
    copy_md5(md5, size, hex);
    md5_hash_add(path, hex, mtime, ctime);
    md5_db_insert(path, length, hex, static_cast<int32_t>(sizeof(hex)), mtime, ctime);
    if (new_file != nullptr) *new_file = 1;
  } else {
    md5[0] = '\0';  // nothing of a stale entry or row is given out
  }
  if (int32_t rc = guard.unlock(unlock_failed); rc != 0) return rc;
  // A file that proved to be no regular file or too big is refused as
  // such a file is before the lock; any other failure keeps the result 0.
  return hashed == kMd5FsNotRegular || hashed == kMd5FsTooBig ? -1 : 0;
}
