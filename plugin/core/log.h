// Logging of the plug-in: every line goes through the base library's
// error_output with a level and the name of the source module.
//
// CP_LOG_LIMITED is for lines that an outside cause can repeat without end
// (a full ring, a flood of failing lookups). Each call site has its own
// limiter, and within it each level its own budget: the first line is
// written, then at most one a second on the base library's uptime clock, and
// a written line starts with how many lines of that place and level were
// left out since the last one written ("(N like this left out) "). Lines of
// a level the log does not write only ever spend that level's budget, so
// they never hide a line that would be written. Lines left out and not
// followed by another are told by log_limits_flush, which the worker thread
// calls on every turn of its loop: once the second is over it writes the
// last of them, after "(N like this left out) " for the N before it. Either
// way every line written stands for itself and the N it names.
//
// CP_LOG_LIMITED_KEYED is for a place whose lines are about one object each
// (a path): the first kLogLimitKeys objects that are not already being
// limited get budgets of their own, so the line of one file never hides
// another's; further objects share the place's budget of their level. A flood
// stays bounded whatever varies: each budget writes at most one line a
// second, whoever holds it, so a place writes at most kLogLimitKeys lines a
// second for objects and one for each level.
//
// Locks: each limiter's mutex (a cp_module_mutex, core/lock.h) guards its
// slots and their generation; the list of limiters with lines left out and
// the time of the next one due are lock-free. Any thread; log_limits_flush
// on the worker thread (tests: the test's thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/lock.h"
#include "core/thread_annotations.h"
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

constexpr uint32_t kLogLimitIntervalMsec = 1000;
constexpr uint32_t kLogLimitLevels = 4;
// Objects of a keyed place limited apart at once.
constexpr uint32_t kLogLimitKeys = 4;
// The text kept of the last line left out (longer ones are cut).
constexpr size_t kLogLimitTextSize = 512;

// One budget. Zero is the start: the next line is written.
struct log_limit_slot {
  uint64_t key;        // hash of the object (keyed slots)
  int32_t level;       // of the object's lines (keyed slots)
  bool written;        // a line was written (a keyed slot: it is taken)
  uint32_t last_msec;  // uptime of the last line written
  uint32_t left_out;   // lines left out since
  char text[kLogLimitTextSize];  // the last of them
};

// One call site: kLogLimitLevels slots, one per level, then `keyed` slots
// for objects. Made in static storage at the site's first line and never
// destroyed.
struct log_limit {
  log_limit(const char* source_name, int32_t source_line, log_limit_slot* slot_array, uint32_t keyed_slots)
      : source(source_name), line(source_line), slots(slot_array), keyed(keyed_slots) {}

  const char* const source;
  const int32_t line;
  cp_module_mutex mutex;
  uint32_t generation GUARDED_BY(mutex) = 0;  // of log_limit_generation; another one starts afresh
  log_limit_slot* const slots PT_GUARDED_BY(mutex);
  const uint32_t keyed;
  std::atomic<bool> listed{false};          // on the list that log_limits_flush walks
  std::atomic<log_limit*> next{nullptr};    // on that list; set once, before the limiter is listed
};

template <uint32_t Keyed>
struct log_limit_site : log_limit {
  log_limit_site(const char* source_name, int32_t source_line)
      : log_limit(source_name, source_line, storage, Keyed) {}
  log_limit_slot storage[kLogLimitLevels + Keyed] GUARDED_BY(mutex){};
};

// True when the line of `level` (about the object `key`, or null) is to be
// written, with *left_out the number left out before it (then reset); false
// otherwise: counted, with `text` kept for log_limits_flush.
bool log_limit_pass(log_limit* limit, int32_t level, const char* key, const char* text, uint32_t* left_out);
// Ends a text that str_snprintf cut (`length`: what it would have written)
// with a mark, at a whole UTF-8 character.
void log_limit_mark_cut(char* text, size_t size, int32_t length);
// Writes what was left out at every place and level whose second is over
// and that no later line has told. Cheap when nothing is due.
void log_limits_flush();
// How long a wait of at most `max_msec` may last so that the flush comes
// in time.
uint32_t log_limits_wait_msec(uint32_t max_msec);
// Called (any thread, no lock held) when a line left out is to be told
// sooner than before: wakes the thread that flushes.
void log_limits_set_wake(void (*wake)());

#define CP_LOG_LIMITED_AT_(keyed, key, level, source, format, ...)                                              \
  do {                                                                                                         \
    /* Never destroyed: threads may still log, and flush, while the process exits. */                         \
    alignas(log_limit_site<(keyed)>) static unsigned char cp_limit_storage_[sizeof(log_limit_site<(keyed)>)];  \
    static log_limit* const cp_limit_ = new (cp_limit_storage_) log_limit_site<(keyed)>((source), __LINE__);   \
    const int32_t cp_level_ = (level);                                                                         \
    const char* const cp_key_ = (key);                                                                         \
    /* Arguments are taken once, as a plain call would take them. */                                           \
    [&](const auto&... cp_args_) {                                                                             \
      char cp_text_[kLogLimitTextSize];                                                                        \
      log_limit_mark_cut(cp_text_, sizeof cp_text_,                                                            \
                         str_snprintf(cp_text_, sizeof cp_text_, format, cp_args_...));                       \
      uint32_t cp_left_out_ = 0;                                                                               \
      if (!log_limit_pass(cp_limit_, cp_level_, cp_key_, cp_text_, &cp_left_out_)) return;                   \
      if (cp_left_out_ == 0) {                                                                                 \
        CP_LOG(cp_level_, (source), format, cp_args_...);                                                     \
      } else {                                                                                                 \
        CP_LOG(cp_level_, (source), "(%u like this left out) " format, cp_left_out_, cp_args_...);             \
      }                                                                                                        \
    }(__VA_ARGS__);                                                                                            \
  } while (0)

#define CP_LOG_LIMITED(level, source, format, ...) \
  CP_LOG_LIMITED_AT_(0, nullptr, level, source, format __VA_OPT__(, ) __VA_ARGS__)
#define CP_LOG_LIMITED_KEYED(key, level, source, format, ...) \
  CP_LOG_LIMITED_AT_(kLogLimitKeys, key, level, source, format __VA_OPT__(, ) __VA_ARGS__)
