// Child processes of the integration tests and the files they need, one
// implementation per OS. Called from the test's own thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace itest {

// The directory of the running test executable: the program directory of
// the build, where caphost and every library lie.
std::string self_dir();
// An executable's file name on this OS ("caphost" -> "caphost.exe" on Windows).
std::string exe_name(const std::string& base);
// Whether `file` (a name in the program directory) belongs to the product:
// libraries and caphost, not the test executables.
bool is_product_file(const std::string& file);
// Makes `to` a link to (Linux) or a copy of (Windows) `from`.
bool place_file(const std::string& from, const std::string& to);

struct child {
  intptr_t handle = 0;  // 0: not started
  int pid = 0;
};

// The command line of a child started by `start` with `exe` and `args` (of
// no blanks or quotes), as the plug-in's reader reports it.
std::string command_line(const std::string& exe, const std::vector<std::string>& args);
// Starts `exe` with `args`, inheriting the environment, with standard output
// and error appended to `output_file`.
child start(const std::string& exe, const std::vector<std::string>& args, const std::string& output_file);
// The exit code once the child ended within `timeout_ms`, else -1 (still running).
int wait_exit(child& c, int timeout_ms);
// Asks the child to stop the way an operator would (SIGTERM; Windows:
// Ctrl-Break to its process group). False when that is not possible.
bool request_stop(child& c);
// Ends the child unconditionally and releases it.
void kill(child& c);
// Whether request_stop must end the child with exit code 0 on this target
// (not under Wine, where a console control event may not reach it).
bool graceful_stop_required();

// The test executable run as a helper: with kStatusRequestAs, uid, gid and
// a socket path it becomes that user and asks the endpoint for the status
// (Linux only). Its exit code: 0 refused at connect, 1 refused by the
// server, 2 served, 3 the user could not be taken, 100 + errno another
// failure of connect. -1 when the arguments ask for no helper.
inline constexpr const char* kStatusRequestAs = "--status-request-as";
// With kHoldDbLock, a database, a "held" and a "release" file name: holds
// the database in an exclusive transaction, makes the "held" file, and
// commits once the "release" file exists (at most 120 s). Exit code 0 when
// it held and let go, 1 when it could not take the lock (Linux only).
inline constexpr const char* kHoldDbLock = "--hold-db-lock";
int child_main(int argc, char** argv);

}  // namespace itest
