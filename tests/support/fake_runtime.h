// Fakes of the agent's runtime libraries for the unit tests: cl_ev (threads,
// timers, loop passes), libipc_handler (registration, status output) and
// libkivipc (replies). Every test executable links them, since the plug-in
// objects call these functions.
//
// One FakeRuntime records every call and holds the results the fakes give.
// Its fields are guarded by `mu` while a fake runs; a test reads them after
// the code under test has returned (or under `mu` while a thread it started
// may still call in). reset() restores the defaults.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cl_ev.h"
#include "ipc_handler.h"
#include "kivipc.h"

namespace kivtest {

struct FakeTimer {
  uint32_t ms = 0;
  cl_timer_cb cb = nullptr;
  void* arg = nullptr;
  bool fired = false;
};

struct FakeResponse {
  void* request = nullptr;
  void* message = nullptr;
  uint32_t sequence = 0;
  int32_t status = 0;
  std::string text;  // the text as handed over (up to len bytes)
  uint32_t len = 0;
};

struct FakeRuntime {
  std::mutex mu;

  // ---- cl_ev_create_isolated_thread -------------------------------------
  int32_t create_thread_result = 0;       // what the call gives
  bool create_thread_gives_handle = true; // a handle comes back (also on failure)
  bool create_thread_runs = false;        // start a real, detached thread running func(arg)
  int create_thread_calls = 0;
  cl_thread_func thread_func = nullptr;
  void* thread_arg = nullptr;
  void* thread_attr = nullptr;
  void* thread_stack = nullptr;
  uint32_t thread_flags = 0;
  uint32_t thread_id_in = 0xFFFFFFFFu;  // *id as the caller set it before the call
  cl_thread_handle thread_handle = nullptr;

  // ---- Linux handle operations (cl_thread_handle_close/terminate) --------
  int handle_close_calls = 0;
  int terminate_calls = 0;
  cl_thread_handle closed_handle = nullptr;
  cl_thread_handle terminated_handle = nullptr;
  uint32_t terminate_code = 0;

  // ---- timers and loop passes -------------------------------------------
  bool timer_start_fails = false;   // cl_timer_start gives null
  int timer_start_calls = 0;
  std::vector<FakeTimer> timers;     // every timer armed, in order
  int loop_nowait_calls = 0;
  int32_t loop_nowait_flag = 0;
  int loop_once_calls = 0;

  // ---- IPC ----------------------------------------------------------------
  int32_t reg_result = 0;
  int reg_calls = 0;
  std::string reg_name;
  ipc_handler_ops* reg_ops = nullptr;
  ipc_handler_ops reg_ops_copy{};    // the entries as they stood at registration
  int status_change_calls = 0;
  std::vector<std::string> status_modules;
  std::vector<std::string> status_texts;  // formatted text of each status_output
  int32_t response_result = 0;
  std::vector<FakeResponse> responses;

  void reset();
  // Timers armed and not fired yet.
  size_t pending_timers();
  // Fires every pending timer once, in arming order (timers armed by a
  // callback stay pending). The number fired.
  int fire_timers();
};

FakeRuntime& fake_runtime();

}  // namespace kivtest
