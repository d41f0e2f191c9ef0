#include "startup/entry.h"

#include <cstdlib>

#include "cap_process_api.h"
#include "cl_ev.h"
#include "core/context.h"
#include "core/guard.h"
#include "core/log.h"
#include "core/sibling.h"
#include "diag/ipc_commands.h"
#include "intake/intake.h"
#include "ipc_handler.h"
#include "kivbase.h"
#include "kivipc.h"
#include "os/os.h"
#include "pipeline/pipeline.h"
#include "startup/config.h"
#include "startup/entry_internal.h"
#include "startup/resources.h"

int32_t etw_state = 0;
entry_seams g_entry_seams = {proc_ring_consume, etw_proc_enable};
// Resolved on the worker thread; the library stays open once the record is found.
sibling_symbol ms_conf_symbol = {"mur_module_switch.1.dll", MS_CONF_SYMBOL};

namespace {

constexpr const char* kLogFile = "@/../var/log/agent/cap_process";
constexpr const char* kIpcName = "cprc_hdl";
constexpr uint32_t kPathSize = 260;
constexpr uint32_t kPeriodMsec = 1000;
constexpr uint32_t kFailedIterationPauseMsec = 100;

// Handed to the IPC library by address: it must outlive every request, so
// it lives in static storage rather than in the worker thread's frame.
ipc_handler_ops g_ipc_handler_ops;

void log_step(const char* name, int32_t ret) {
  if (ret == 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success. ret: %d", name, 0);
  } else {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_BREAK, ret: %d", name, ret);
  }
}

void initialize_log() {
  CP_LOG(LOG_MILESTONE, SRC_CAP_PROCESS, "=initialize_log");
  char path[kPathSize] = {};
  dirutils_path_transform(kLogFile, path, sizeof(path));
  // Its result changes nothing: the plug-in runs with or without its file.
  autolog_init(path, 5);
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success. ret: %d", "initialize_log", 0);
}

int32_t initialize_ipc_handler() {
  g_ipc_handler_ops.on_status_change = handle_kiv_status_change_default;
  g_ipc_handler_ops.on_recv = ipc_recv_handler;
  g_ipc_handler_ops.on_msg = ipc_msg_handler;
  g_ipc_handler_ops.on_other = nullptr;
  int32_t ret = reg_ipc_handler(kIpcName, &g_ipc_handler_ops);
  if (ret != 0) {
    CP_LOG(LOG_ERROR, SRC_CAP_PROCESS, "init_ipc_handle failed, error: %d", ret);
    return -1;
  }
  return 0;
}

// Fields are read afresh on every use: the switch plug-in rewrites the
// record from its own thread.
template <typename T>
T read_field(const T* field) {
  return __atomic_load_n(field, __ATOMIC_RELAXED);
}

void periodic_pass(main_loop_state* state, uint32_t now) {
  cl_ev_loop_nowait(1);
  cl_event_loop_once();
  etw_switch_follow(etw_switch_read(get_ms_conf()));
  loss_notice_pass();
  state->last_period = now;
}

void report_ms_conf_failure(sibling_status failure) {
  if (failure == sibling_status::no_library) {
    CP_LOG(LOG_FAILURE, SRC_MODULE_SWITCH, "load switch module failed, errno: %d\n",
           static_cast<int>(os_last_error()));
  } else {
    CP_LOG(LOG_FAILURE, SRC_MODULE_SWITCH, "module_switch load g_ms_conf symbol failed, errno: %d\n",
           static_cast<int>(os_last_error()));
  }
}

// Starts the worker thread (mur_cap_process_init, below).
int32_t start_worker() {
  CP_LOG(LOG_MILESTONE, SRC_CAP_PROCESS, "poll to cap_process.\n");
  cl_thread_handle handle = nullptr;
  uint32_t id = 0;
  int32_t ret = cl_ev_create_isolated_thread(&handle, nullptr, nullptr, cap_work_thread_func, &g_process_context, 0,
                                             &id);
  if (ret != 0 && handle != nullptr) {
    os_thread_terminate(handle, 1);
    handle = nullptr;
    CP_LOG(LOG_ERROR, SRC_CAP_PROCESS, "create cap_process error\n");
    exit(1002);
  }
  if (ret != 0) {
    // No thread was made: the plug-in will not run. The agent expects 0 or
    // the end of its process, so only the log tells.
    CP_LOG(LOG_ERROR, SRC_CAP_PROCESS, "create cap_process error, ret: %d\n", ret);
  }
  if (handle != nullptr) os_thread_close(handle);
  return 0;
}

}  // namespace

int32_t mur_cap_process_init(void) { return guarded("mur_cap_process_init", 0, [] { return start_worker(); }); }

void cap_work_thread_steps(process_context* context) {
  CP_LOG(LOG_MILESTONE, SRC_CAP_PROCESS, "cap_work_thread_func start.\n");
  list_init(&context->vip_list);
  list_init(&context->cmdline_list);
  initialize_log();
  log_step("initialize_ipc_handler", initialize_ipc_handler());
  log_step("initialize_resource", initialize_resource(context));
  log_step("initialize_config", initialize_config(context));
  log_step("initialize cap_process proc", proc_ring_create(context));
  // Only now may the exports, on other plug-ins' threads, use the context:
  // every size, list, encoding and limit they read is set, and none is
  // written again.
  if (resources_usable(context)) context_mark_ready();
}

void* cap_work_thread_func(void* context) {
  process_context* ctx = context != nullptr ? static_cast<process_context*>(context) : &g_process_context;
  // A step cut short is logged; the main loop runs with what was made.
  guarded_call("cap_work_thread_func", [ctx] { cap_work_thread_steps(ctx); });
  cap_main_loop(ctx);
}

void cap_main_loop_prepare(process_context* context) {
  context_reset_counters(context);
  loss_notice_reset();
  timer_init();
}

void cap_main_loop(process_context* context) {
  cap_main_loop_prepare(context);
  main_loop_state state{};
  for (;;) {
    // An iteration cut short costs its event at most; the loop goes on,
    // after a pause so that a failure at every turn cannot spin.
    if (!guarded_call("cap_main_loop", [context, &state] { main_loop_iteration(context, &state); })) {
      os_sleep_msec(kFailedIterationPauseMsec);
    }
  }
}

void main_loop_iteration(process_context* context, main_loop_state* state) {
  g_entry_seams.consume();
  // On every turn, not only in the periodic pass: an idle loop waits up to
  // 5 s for an event, and what was left out is told once its second is over
  // (the wait for an event ends in time for it).
  log_limits_flush();
  uint32_t now = get_uptime_msec();
  if (now < state->last_period || now - state->last_period > kPeriodMsec) periodic_pass(state, now);

  const uint32_t configured = context != nullptr ? context->throttle_iterations : 0;
  if (configured == kThrottleOff) return;
  const uint32_t limit = configured != 0 ? configured : kThrottleIterations;
  if (static_cast<uint32_t>(++state->iterations) < limit) return;
  uint32_t pause = throttle_sleep_msec(state->last_mark, now);
  if (pause != 0) os_sleep_msec(pause);
  state->last_mark = now;
  state->iterations = 0;
}

uint32_t throttle_sleep_msec(uint32_t last_mark, uint32_t now) {
  if (last_mark == 0 || now < last_mark || now - last_mark >= kPeriodMsec) return 0;
  // To the next whole second of uptime: 1 to 1000 ms, in 32-bit arithmetic.
  return (now / 1000u + 1u) * 1000u - now;
}

int32_t etw_switch_read(const ms_conf* conf) {
  if (conf == nullptr || read_field(&conf->ms_valid) == 0) return 1;
  if (read_field(&conf->ms_set) != 0) return read_field(&conf->etw_switch_b);
  return read_field(&conf->etw_switch_a);
}

void etw_switch_follow(int32_t value) {
  if (value == etw_state) return;
  CP_LOG(LOG_MILESTONE, SRC_CAP_PROCESS_WINDOWS, "etw switch change, old: %d, new: %d", etw_state, value);
  if (value == 0) {
    // The ETW module is not told: its callback may keep coming.
    etw_state = 0;
    return;
  }
  // A failed subscription keeps the old state, so the next pass tries again.
  if (g_entry_seams.etw_enable() == 0) etw_state = value;
}

int32_t ipc_recv_handler(void* request, void* message, uint32_t sequence) {
  // The text is built in a std::string; one that could not be made is
  // answered as failed, so that the asker does not take an older text for it.
  if (!guarded_call("ipc_recv_handler", [] { dump_run_status(); })) {
    return kiv_ipc_response(request, message, sequence, 1, kDumpFailedReply, 9);
  }
  return kiv_ipc_response(request, message, sequence, 0, "recv_succ", 9);
}

const ms_conf* get_ms_conf() {
  return static_cast<const ms_conf*>(sibling_resolve(&ms_conf_symbol, report_ms_conf_failure));
}
