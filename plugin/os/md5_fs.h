// The file-system part of the OS seam, for the MD5 cache and database: a
// file's status with its full 64-bit size and times, hashing a regular file
// without ever blocking or reading past a limit, whether a path is
// absolute, making the database file's directories and moving the file
// aside without replacing an earlier backup. One
// implementation per OS (md5_fs_linux.cpp, md5_fs_win.cpp); no state,
// callable from any thread.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

struct md5_file_status {
  int64_t size;   // bytes, never truncated
  int64_t mtime;  // modification time, seconds since 1970 (C library's 64-bit time)
  int64_t ctime;  // change time on Linux, creation time on Windows (what the C library reports)
  bool regular;   // a regular file: not a directory, device, FIFO, socket (or Windows device name)
};

// `path` is a record's text: on Windows in the encoding the text setting
// names (os_text_encoding: the ANSI code page or UTF-8), taken to UTF-16
// for the wide file functions; on Linux the bytes as they are. The same
// holds for md5_fs_hash.
// 0 with *out filled; otherwise the C library's error code (out untouched),
// EILSEQ for a path that is not valid UTF-8 in the utf8 setting. A Windows
// device name (NUL, CON, COM1, \\.\...) is reported as not regular without
// being looked at.
int32_t md5_fs_stat(const char* path, md5_file_status* out);

// Whether `path` names its file without the current directory: "/..." on
// Linux; a drive letter with a separator ("C:\...") or a UNC name
// ("\\server\share...") on Windows.
bool md5_fs_path_is_absolute(const char* path);

// Results of md5_fs_hash beside the OS error codes.
constexpr int32_t kMd5FsNotRegular = -2;  // the opened file is no regular file
constexpr int32_t kMd5FsTooBig = -3;      // it holds more than the limit

// The MD5 of the regular file at `path`. The open never waits (a FIFO or a
// device that slipped in after the status was taken is refused on its
// handle), and reading stops once more than `limit` bytes came: such a file
// is refused, however large it said it was. 0 with digest filled;
// kMd5FsNotRegular, kMd5FsTooBig, or the failed call's OS error code
// with its name in *what (also for a path that cannot be converted).
int32_t md5_fs_hash(const char* path, int64_t limit, unsigned char digest[16], const char** what);

// The name SQLite opens `path` by (UTF-8), from the system's narrow
// encoding of it (Windows: the ANSI code page; Linux: already UTF-8). 0 with
// `out` filled (terminated); -1 when it cannot be converted or does not fit
// `size` bytes.
int32_t md5_fs_sqlite_name(const char* path, char* out, size_t size);

// Makes the missing directories above the file `path`, none of them
// writable by group or others whatever the umask (Linux: each is made so,
// with no moment in which another user could plant a name in it; Windows:
// with the access its parent passes on). 0 when the directory above the
// file exists afterwards, else the OS error code.
int32_t md5_fs_make_parent_dirs(const char* path);

// Renames `from` to `to` unless `to` already exists. 0 on success, else the
// OS error code.
int32_t md5_fs_move_aside(const char* from, const char* to);

// The body both sides share: `stat_fn` is the OS's C-library stat with its
// 64-bit record `Stat`, taking the path in the OS's own characters `Char`.
template <typename Stat, typename Char, typename StatFn>
int32_t md5_fs_stat_with(StatFn stat_fn, const Char* path, md5_file_status* out) {
  if (path == nullptr || out == nullptr) return EINVAL;
  Stat st{};
  if (stat_fn(path, &st) != 0) return errno;
  out->size = static_cast<int64_t>(st.st_size);
  out->mtime = static_cast<int64_t>(st.st_mtime);
  out->ctime = static_cast<int64_t>(st.st_ctime);
  out->regular = (st.st_mode & S_IFMT) == S_IFREG;
  return 0;
}
