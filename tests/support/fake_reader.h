// A fake of the OS seam's process primitives: serves processes from a table
// in memory instead of the system. The full read composed above the seam
// (process/system_read.h) runs over it as it runs over the real primitives.
//
// FakeReader swaps itself in as the reader (swapped_calls.h) on construction
// and puts the real reader back on destruction; one instance at a time. Every
// member may be called from any thread (the table and the call counts are
// guarded by one mutex), so the ETW callback thread, the worker and a test can
// use it at once. The primitives keep the real ones' length rules: an image
// path that fits whole, a command line of at least one byte (else it is
// unreadable), a user name that fits whole (or cut, see user_cut); a command
// line or current directory keeps its longest prefix of whole UTF-8 characters
// that fits its field.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/md5_fs.h"

namespace kivtest {

struct FakeProcess {
  int32_t pid;
  int32_t ppid;
  std::string path, cmdline, user, cwd;
  uint32_t session_id = 0, login_id = 0, login_type = 0;
  bool parent_readable = true;
  // The user name too long for its buffer keeps its longest prefix of whole
  // UTF-8 characters that fits, as the Windows reader does with utf8; else
  // (every other reader) such a name is not read.
  bool user_cut = false;
  // The command line or directory is read but cannot be converted (as only
  // the Windows primitives can fail): the field stays empty and the
  // result carries kFakeConversionError.
  bool cmdline_unconverted = false;
  bool cwd_unconverted = false;
  // The status of the very file the process runs, as Linux tells it; by
  // default the fake tells none, as Windows, and images go by their path.
  bool image_known = false;
  md5_file_status image{};
};

constexpr uint32_t kFakeConversionError = 1113;  // ERROR_NO_UNICODE_TRANSLATION

class FakeReader {
 public:
  FakeReader();
  ~FakeReader();
  FakeReader(const FakeReader&) = delete;
  FakeReader& operator=(const FakeReader&) = delete;

  // Adds a process or replaces the one with the same pid.
  void add(const FakeProcess& process);
  void remove(int32_t pid);
  void clear();

  // Calls of one primitive, by its name ("get_process_parentid",
  // "image_path", "command_line", "user_name", "current_dir",
  // "get_logon_session_info"), and the full reads as "read_process_info"
  // (each begins with the pid check, which nothing else asks).
  int calls(std::string_view fn) const;
  int total_calls() const;
  void reset_calls();

  // Failure points over the system reads (every primitive but the pid
  // check, which reads nothing): after `n` more reads that succeed, the
  // next one fails as if the process had ended (fail_once: only that one;
  // fail_after: that one and every later one until fail_reset). A failed
  // read counts in calls() too.
  void fail_once(int64_t n);
  void fail_after(int64_t n);
  void fail_reset();
  // Whether a failure set with fail_once or fail_after has not been
  // reached yet: the operation made fewer reads than the point.
  bool failure_pending() const;
  // The primitive whose read failed first at the failure point ("" while
  // none did).
  std::string failed_call() const;

  // Implementation of the reader members (used by the function table).
  struct Impl;

 private:
  mutable std::mutex mutex_;
  std::vector<FakeProcess> processes_;  // in insertion order: the logon search takes the first match
  std::map<std::string, int, std::less<>> calls_;
  int64_t reads_left_ = -1;  // reads before the failure point; -1: none set
  bool fail_persists_ = false;
  bool failing_ = false;  // a fail_after point was reached
  // Counts one read against the failure point (mutex_ held); false when it fails.
  std::string failed_call_;
  bool read_allowed(const char* name);
  friend struct Impl;
};

}  // namespace kivtest
