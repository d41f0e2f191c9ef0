// Logging of the plug-in: every line goes through the base library's
// error_output with a level and the name of the source module.
//
// CP_LOG_LIMITED is for lines that an outside cause can repeat without end
// (a full ring, a flood of failing lookups): each call site has its own
// limiter, thread-safe, that writes the first line, then at most one a
// second on the base library's uptime clock; a written line starts with how
// many lines of that place were left out since the last one written.
#pragma once

#include <cstdint>
#include <mutex>

#include "kivbase.h"

// Source module names as they appear in the log. The two *_windows names
// are used on Linux too, and the system read's lines under
// cap_process_impl_windows name the Windows calls their steps stand for
// ("GetProcessImageFileNameByPid fail."): the log keeps the same text on
// both OSes, so one search finds a failure on either.
#define SRC_CAP_PROCESS "cap_process"
#define SRC_CAP_PROCESS_WINDOWS "cap_process_windows"
#define SRC_CAP_PROCESS_IMPL "cap_process_impl"
#define SRC_CAP_PROCESS_IMPL_WINDOWS "cap_process_impl_windows"
#define SRC_PROC_BASE "proc_base"
#define SRC_PROC_PIPE_BUILDING "proc_pipe_building"
#define SRC_MODULE_SWITCH "module_switch"
#define SRC_UPLOAD2MGR "upload2mgr"
#define SRC_HOST_STATE_UTILS "host_state_utils"

// Levels.
#define LOG_ERROR 0
#define LOG_FAILURE 1
#define LOG_MILESTONE 2
#define LOG_TRACE 3

#define CP_LOG(level, source, ...) error_output((level), (source), __LINE__, __VA_ARGS__)

// One call site's limiter. Zero-initialised (static storage) is the start:
// the next line is written.
struct log_limit {
  std::mutex mutex;
  uint32_t generation;  // of log_limit_generation; another one starts afresh. Guarded by mutex.
  bool written;         // a line was written in this generation. Guarded by mutex.
  uint32_t last_msec;   // uptime of the last written line. Guarded by mutex.
  uint32_t left_out;    // lines left out since. Guarded by mutex.
};

constexpr uint32_t kLogLimitIntervalMsec = 1000;

// True when the line is to be written, with *left_out the number left out
// before it (then reset); false (counted) otherwise.
bool log_limit_pass(log_limit* limit, uint32_t* left_out);

#define CP_LOG_LIMITED(level, source, format, ...)                                                          \
  do {                                                                                                     \
    static log_limit cp_limit_;                                                                            \
    uint32_t cp_left_out_ = 0;                                                                             \
    if (log_limit_pass(&cp_limit_, &cp_left_out_)) {                                                       \
      if (cp_left_out_ == 0) {                                                                             \
        CP_LOG((level), (source), format __VA_OPT__(, ) __VA_ARGS__);                                      \
      } else {                                                                                             \
        CP_LOG((level), (source), "(%u like this left out) " format, cp_left_out_ __VA_OPT__(, ) __VA_ARGS__); \
      }                                                                                                    \
    }                                                                                                      \
  } while (0)
