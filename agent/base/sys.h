// The base library's seam to the operating system: files, lock files, the
// process id, local time, the executable's directory, the path style and the
// last-error slot. One implementation per OS (sys_linux.cpp, sys_win.cpp,
// paths_linux.cpp, paths_win.cpp); everything above it is shared.
//
// Nothing here logs (the log is built on it) and nothing keeps state, so every
// function may be called from any thread. Paths are narrow text (UTF-8 on
// Linux, the ANSI code page on Windows). Error results are the OS's own codes
// (errno or GetLastError()), 0 for success.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kivbase::sys {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime local_time_now();
// Seconds since 1970 (UTC).
uint64_t unix_time_sec();

uint32_t current_pid();

// Whether the process `pid` runs, and when it started (milliseconds since
// 1970, written for `running`). A process that has ended counts as `gone`,
// also while it waits to be reaped; `unknown` when it may run but cannot be
// looked at (access denied).
enum class ProcessState { running, gone, unknown };
ProcessState process_start_ms(uint32_t pid, uint64_t* start_ms);

// ---- Path style and the executable ----
// The platform's separator; on Windows both separators are read on input and
// drive letters and UNC prefixes are recognised.
char separator();
bool windows_paths();
// Directory of the running executable, "" when it cannot be found.
std::string executable_dir();

// ---- Files ----
uint32_t make_dirs(const std::string& dir);
bool file_exists(const std::string& path);
// Size in bytes, 0 when missing.
uint64_t file_size(const std::string& path);
uint32_t remove_file(const std::string& path);
// Renames `from` over `to`, replacing it in one step.
uint32_t rename_over(const std::string& from, const std::string& to);
// Reads a whole file; a missing file gives ENOENT-like `missing` = true. Linux:
// never through a symbolic link, which reads as a missing file, so that what
// is written in its place holds nothing of the link's target.
uint32_t read_file(const std::string& path, std::string& out, bool& missing);
// Reads a whole regular file of at most `max` bytes, never blocking on its
// open: anything else (a directory, a device, a FIFO, a socket) and a larger
// file, also one that grows past `max` while read, are refused. 0, or the
// OS's code; `missing` says the path names nothing.
uint32_t read_regular_file(const std::string& path, uint64_t max, std::string& out, bool& missing);
// Writes `content` to `path` so that a reader sees either the old file or the
// whole new one: a temporary file in the same directory, flushed, then renamed over.
// Where a rename cannot replace a file that another handle holds open
// (Windows), the rename is retried for up to 2 s.
uint32_t write_file_atomic(const std::string& path, const std::string& content);
// read_file for a file whose writers replace it with write_file_atomic while
// holding the lock file `lock_path`. Where an open reader makes the writer's
// rename fail (Windows), the read is made holding that lock, so it never meets
// a rename of ours; it waits up to 2 s for the lock, then reads without it.
// Without a lock file there is no writer to meet: a plain read.
uint32_t read_file_of_writers(const std::string& path, const std::string& lock_path, std::string& out,
                              bool& missing);
// What tells one version of a file's content from another, as far as the OS
// shows it without opening the file: any write, truncation or rename over
// changes at least one field (the times but within one tick of the file
// system's clock; see ctime_sec). 0 with the stamp; `missing` when the path
// names nothing; ERROR_NOT_SUPPORTED-like where the OS gives no such stamp
// (Windows), so the caller reads the file instead.
struct FileStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_sec == o.mtime_sec &&
           mtime_nsec == o.mtime_nsec && ctime_sec == o.ctime_sec && ctime_nsec == o.ctime_nsec;
  }
};
uint32_t file_stamp(const std::string& path, FileStamp& stamp, bool& missing);
// Opens for appending, not inherited by child processes; null on failure.
// Linux: created owner-only (a file others could write loses that), and a
// symbolic link at the name is refused.
std::FILE* open_append(const std::string& path);

// An exclusive lock on a lock file, held between other processes too. Blocks
// until granted. Null on failure (*err set).
struct FileLock;
FileLock* lock_file(const std::string& path, uint32_t* err);
void unlock_file(FileLock* lock);

// ---- Last error ----
// The slot kiv_last_error() reads: GetLastError() on Windows, a thread-local
// errno-style code on Linux (set_last_error writes it to errno too).
void set_last_error(uint32_t code);
uint32_t last_error();

}  // namespace kivbase::sys
