// What caphost needs from the operating system: waiting for a stop request
// (SIGINT/SIGTERM, or Ctrl-C/Ctrl-Break on a console), the lock that keeps
// one host per program directory, the IPC client side of an endpoint, and
// reading a growing file that another process may rotate. Everything here is called from caphost's main thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace host_os {

// Routes stop requests to wait_stop. Called first thing, before any other
// thread exists, so threads made later inherit the same arrangement.
void prepare_stop();
// True when a stop request came within timeout_ms.
bool wait_stop(uint32_t timeout_ms);

enum class lock_result { held, busy, failed };
// Takes an exclusive lock on the file at `path` (made when missing, its
// directory must exist) and keeps it until the process ends, however it
// ends; the holder's pid is written into the file. Linux: flock(LOCK_EX |
// LOCK_NB), so `flock -n` on the same file sees it; Windows: LockFileEx on
// a byte far beyond the text. On busy, `holder` is the text the holder
// wrote; on failed, `error` says why.
lock_result lock_for_life(const char* path, std::string& holder, std::string& error);
// Whether another process holds that lock (`holder`: what it wrote). Takes
// and drops the lock when it is free, so a host starting in that instant
// would be refused; a missing file is no lock.
bool lock_is_held(const char* path, std::string& holder);

// Standard output passes bytes unchanged (no CR added before LF), so the
// spooled lines come out exactly as written.
void raw_stdout();

enum class ipc_result { ok, no_endpoint, io_error };
// Sends `line` (newline included) to the endpoint `name` and reads one reply
// line (newline dropped). `error` says what went wrong otherwise.
ipc_result ipc_request(const char* name, const std::string& line, std::string& reply, std::string& error);

// Reads through `read_some` until the first newline and leaves in `reply`
// the line without it. `read_some(connection, buf, size, error)` gives the
// bytes it read, 0 at the end of the stream, or -1 with `error` set.
// Shared by the per-OS ipc_request.
using read_some_fn = int64_t (*)(void* connection, char* buf, size_t size, std::string& error);
ipc_result read_reply_line(read_some_fn read_some, void* connection, std::string& reply, std::string& error);

struct file_state {
  bool exists = false;
  uint64_t id = 0;  // stays the same for the life of the file, across a rename
  uint64_t size = 0;
};
file_state stat_file(const char* path);
// Appends up to max bytes from `offset` on to out; the count read, or -1.
// The open never waits (a FIFO in the file's place gives -1 or nothing).
int64_t read_file_from(const char* path, uint64_t offset, uint32_t max, std::string& out);

// ---- For selftest: the truth about processes it starts, in the forms the
// plug-in's reader of this OS reports. Texts are UTF-8 inside caphost.

// This process's image path, command line and user, as the reader sees them.
std::string self_image();
std::string self_command_line();
std::string user_name();
int self_pid();
// The command line the reader reports for `exe` started by spawn with `args`:
// it begins with the image's file name, not its path.
std::string command_line(const std::string& exe, const std::vector<std::string>& args);
// A directory as the reader reports a process's current directory in it.
std::string cwd_form(const std::string& dir);
// A UTF-8 text in the form(s) the reader may report it (Windows: the ANSI
// code page and UTF-8; Linux: the bytes).
std::vector<std::string> reported_forms(const std::string& text);
// The same forms, each cut as the plug-in cuts a text too long for its
// field: to its longest prefix of whole characters of at most `kept` bytes.
std::vector<std::string> reported_forms(const std::string& text, size_t kept);
// The directory for scratch files of this user.
std::string temp_dir();
// Makes a new directory in temp_dir() named `prefix` and a random part, by
// an exclusive create: a name that exists already (a planted link, a file,
// a directory) is never used. Only this user may enter it (Linux: mkdtemp,
// 0700; Windows: a DACL of this user alone). Its path, or false with `error`.
bool make_private_temp_dir(const std::string& prefix, std::string& path, std::string& error);
// Lower-case hexadecimal MD5 of the file's content, from the OS's crypto
// library; false when the file cannot be read.
bool file_md5(const std::string& path, std::string& hex, std::string& error);
// The 16 bytes of a digest as 32 lower-case hexadecimal characters.
std::string md5_hex(const unsigned char* digest);

struct child {
  intptr_t handle = 0;  // 0: not started
  int pid = 0;
};
// Starts `exe` with `args` in the directory `cwd`, giving it the image's file
// name as its first argument, so that what follows stands at the start of its
// command line however long the path; its standard output and error (on
// Windows its input too) are the null device.
bool spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd, child& out,
           std::string& error);
// The exit code once the child ended within timeout_ms (it is then
// released), else -1.
int wait_child(child& c, uint32_t timeout_ms);

}  // namespace host_os
