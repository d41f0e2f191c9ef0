// OS helpers of the runtime tests: a raw client of an IPC endpoint (so the
// tests see exactly the bytes on the wire), temporary program directories,
// the environment, child processes and thread handles.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "cl_ev.h"

namespace rt {

// A connection to the endpoint `name` of the program directory in
// KIV_PROGRAM_DIR. Invalid when nothing serves it.
class client {
 public:
  explicit client(const char* name);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool valid() const;
  bool send(const std::string& bytes);
  // What arrives up to the first line end, the peer's close or timeout_ms.
  std::string read_reply(uint32_t timeout_ms = 5000);
  void close();

 private:
  intptr_t handle_;
};

// One request on a fresh connection; the whole reply.
std::string request(const char* name, const std::string& bytes);

std::string make_temp_dir();  // a new, empty directory with a short path
void remove_tree(const std::string& dir);
void set_env(const char* name, const char* value);
std::string exe_dir();  // the directory of the running test executable
char separator();
uint32_t process_id();
std::string program_suffix();  // ".exe" or ""
std::string library_suffix();  // ".dll" or ".so"

// Puts at `path` what is not a regular file: kind "fifo" (a FIFO without a
// writer) or "zero" (a link to /dev/zero). False where the OS has neither.
bool make_special_file(const std::string& path, const std::string& kind);
// Opens the FIFO at `path` for writing without waiting and closes it again,
// so that a reader blocked in its open goes on (to an empty read): false
// when no reader had it open, or where the OS has no FIFO.
bool release_fifo_reader(const std::string& path);

// Runs the program with the arguments, waits for it; its exit code or -1.
int run_program(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr);

// Closes a thread handle of cl_ev (CloseHandle / cl_thread_handle_close).
int close_thread_handle(cl_thread_handle handle);

}  // namespace rt
