// The file-system part of the OS seam, for the MD5 cache and database: a
// file's status with its full 64-bit size and times, hashing a regular file
// without ever blocking or reading past a limit, whether a path is
// absolute, making the database file's directories, resolving them,
// telling what stands at the file's name and moving the file aside without
// replacing an earlier backup. One
// implementation per OS (md5_fs_linux.cpp, md5_fs_win.cpp); no state,
// callable from any thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

struct md5_file_status {
  int64_t size;   // bytes, never truncated
  int64_t mtime;  // modification time, seconds since 1970 (C library's 64-bit time)
  int64_t ctime;  // change time on Linux, creation time on Windows (what the C library reports)
  bool regular;   // a regular file: not a directory, device, FIFO, socket (or Windows device name)
  // Which file it is: Linux the device and inode; Windows the volume serial
  // number and the file index.
  uint64_t device;
  uint64_t file_id;
  // The two times to the nanosecond since 1970 (Windows: in its 100 ns steps).
  int64_t mtime_ns;
  int64_t ctime_ns;
};

// Whether two statuses show the same file with the same content as far as
// the system tells: same device and file, same size, same modification and
// change times to the nanosecond. A status that names no file (device and
// file 0) is never the same as another.
inline bool md5_fs_same_file(const md5_file_status& a, const md5_file_status& b) {
  return (a.device != 0 || a.file_id != 0) && a.device == b.device && a.file_id == b.file_id && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// How md5_fs_hash compares the file it opened with the status expected.
enum class md5_fs_match : int8_t {
  same_file,      // md5_fs_same_file: nothing about the file changed
  same_content,   // the same file, size and modification time: for the name
                  // that opens the image a process runs, whose change time
                  // moves when its path is renamed over or deleted, while
                  // the system refuses to write a running image
};

inline bool md5_fs_matches(const md5_file_status& opened, const md5_file_status& expect, md5_fs_match match) {
  if (match == md5_fs_match::same_file) return md5_fs_same_file(opened, expect);
  return (expect.device != 0 || expect.file_id != 0) && opened.device == expect.device &&
         opened.file_id == expect.file_id && opened.size == expect.size && opened.mtime_ns == expect.mtime_ns;
}

// The wall clock in nanoseconds since 1970, the clock file times are stamped
// by. With the sleep in clock_*.cpp: unit tests link a stand-in that can run
// it ahead.
int64_t md5_fs_now_ns();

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
constexpr int32_t kMd5FsChanged = -4;     // the opened file is not the one expected

// The MD5 of the regular file at `path`. The open never waits (a FIFO or a
// device that slipped in after the status was taken is refused on its
// handle), and reading stops once more than `limit` bytes came: such a file
// is refused, however large it said it was. With `expect`, the opened file's
// own status (taken on its handle, so no rename in between can swap it) must
// match it as `match` says, else kMd5FsChanged and nothing is read. 0 with
// digest filled; kMd5FsNotRegular, kMd5FsTooBig, kMd5FsChanged, or the
// failed call's OS error code with its name in *what (also for a path that
// cannot be converted).
int32_t md5_fs_hash(const char* path, int64_t limit, const md5_file_status* expect, unsigned char digest[16],
                    const char** what, md5_fs_match match = md5_fs_match::same_file);

// The name SQLite opens `path` by (UTF-8), from the system's narrow
// encoding of it (Windows: the ANSI code page; Linux: already UTF-8). 0 with
// `out` filled (terminated); -1 when it cannot be converted or does not fit
// `size` bytes.
int32_t md5_fs_sqlite_name(const char* path, char* out, size_t size);

// Makes the missing directories above the file `path`, none of them
// writable by group or others whatever the umask (Linux: each is made so,
// with no moment in which another user could plant a name in it; Windows:
// with the access its parent passes on). 0 when the directory above the
// file exists afterwards, else the OS error code (ENOMEM, Windows:
// ERROR_NOT_ENOUGH_MEMORY, when the names could not be made).
int32_t md5_fs_make_parent_dirs(const char* path);

// `path` with the directories above its last component resolved (links,
// "." and ".."; Windows: as given), the last component itself kept as it
// is, so that the file can be opened by a name with no link above it. 0
// with `out` filled (terminated); the OS error code when the directory
// cannot be resolved, ENAMETOOLONG when the result does not fit `size`.
int32_t md5_fs_resolve_dir(const char* path, char* out, size_t size);

// What stands at `path` itself, a link at it not followed.
enum class md5_fs_entry : int8_t {
  none,     // nothing (or it cannot be looked at)
  regular,  // a regular file
  other,    // a link, a directory, a FIFO, a device, a socket (Windows: a directory or a reparse point)
};
md5_fs_entry md5_fs_entry_at(const char* path);

// Whether the file at `path` can be written now (Linux: access(2), which
// also says no for an immutable file and a read-only mount; Windows: the
// file's read-only attribute).
bool md5_fs_writable(const char* path);

// Renames `from` to `to` unless `to` already exists. 0 on success, else the
// OS error code.
int32_t md5_fs_move_aside(const char* from, const char* to);
