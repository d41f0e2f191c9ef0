// The file-system seam of the MD5 cache and database: a file's status with
// its full 64-bit size and times, and moving the database file aside
// without replacing an earlier backup. One implementation per OS
// (md5_fs_linux.cpp, md5_fs_win.cpp); no state, callable from any thread.
#pragma once

#include <cerrno>
#include <cstdint>

struct md5_file_status {
  int64_t size;   // bytes, never truncated
  int64_t mtime;  // modification time, seconds since 1970 (C library's 64-bit time)
  int64_t ctime;  // change time on Linux, creation time on Windows (what the C library reports)
};

// 0 with *out filled; otherwise the C library's error code (out untouched).
int32_t md5_fs_stat(const char* path, md5_file_status* out);

// Renames `from` to `to` unless `to` already exists. 0 on success, else the
// OS error code.
int32_t md5_fs_move_aside(const char* from, const char* to);

// The body both sides share: `stat_fn` is the OS's C-library stat with its
// 64-bit record `Stat`.
template <typename Stat, typename StatFn>
int32_t md5_fs_stat_with(StatFn stat_fn, const char* path, md5_file_status* out) {
  if (path == nullptr || out == nullptr) return EINVAL;
  Stat st{};
  if (stat_fn(path, &st) != 0) return errno;
  out->size = static_cast<int64_t>(st.st_size);
  out->mtime = static_cast<int64_t>(st.st_mtime);
  out->ctime = static_cast<int64_t>(st.st_ctime);
  return 0;
}
