#include "startup/resources.h"

#include <cassert>
#include <cstdlib>

#include "cl_ev.h"
#include "core/context.h"
#include "core/guard.h"
#include "core/lock.h"
#include "core/log.h"
#include "md5/md5.h"
#include "pipeline/pipeline.h"
#include "process/processes.h"
#include "startup/resources_internal.h"

namespace {
int32_t load_keepalive_call() { return load_keepalive_resource(); }
// Start-up's first open of the database is made before md5_mutex exists and
// before any other thread may use the database, which the analysis cannot
// see; every later open runs under the lock.
int32_t md5_db_create_at_start(sqlite3** slot, bool handle_errors) NO_THREAD_SAFETY_ANALYSIS {
  return MD5_db_create(slot, handle_errors);
}
}  // namespace

const resource_calls kResourceRealCalls = {xhash_create,     xhash_create2,       md5_db_create_at_start,
                                              th_mutex_init,    th_rwlock_init,      load_keepalive_call,
                                              reg_module,       stream_pipe_init,    stream_pipe_build};
resource_calls g_resource_calls = kResourceRealCalls;

namespace {

constexpr uint32_t kUpdateTimerMsec = 30000;

void free_value(void* value) { free(value); }

// Steps 2 to 7: one table each, into its context field; the first null
// handle ends the initialisation.
struct table_step {
  const char* name;
  xhash_t* (*make)(process_context* context);
};

// The guarded handles are written before their locks exist and before any
// other thread may use them, which the analysis cannot see.
xhash_t* make_md5_hash(process_context* c) NO_THREAD_SAFETY_ANALYSIS { return c->md5_hash = g_resource_calls.create(free_value, nullptr); }
xhash_t* make_process_table(process_context* c) { return process_table_create(c, g_resource_calls.create2); }
xhash_t* make_events_hash(process_context* c) { return c->events_hash = g_resource_calls.create(nullptr, nullptr); }
xhash_t* make_fork_hash(process_context* c) NO_THREAD_SAFETY_ANALYSIS {
  return c->fork_hash = g_resource_calls.create2(free_value, pid_hash, pid_equal, nullptr);
}
xhash_t* make_black_list(process_context* c) { return c->black_list = g_resource_calls.create(nullptr, nullptr); }
xhash_t* make_white_list(process_context* c) { return c->white_list = g_resource_calls.create(nullptr, nullptr); }

constexpr table_step kTableSteps[] = {
    {"create md5_hash.", make_md5_hash},
    {"create process_info_hash.", make_process_table},
    {"create events_hash.", make_events_hash},
    {"create fork_hash", make_fork_hash},
    {"create balck_list", make_black_list},  // spelt as the log always has
    {"create white_list", make_white_list},
};

// Logs a step that gives a code; true when it succeeded.
bool code_step(const char* name, int32_t ret) {
  if (ret != 0) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_RETURN, ret: %d", name, ret);
    return false;
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success. ret: %d", name, 0);
  return true;
}

void refresh_and_rearm() {
  update_module_time();
  if (context_ready() && md5_db_reopen_pending()) {
    // A database that a lock, a full disk or the like kept from opening is
    // tried again; meanwhile MD5s come from memory and from hashing.
    cp_mutex_lock guard(g_process_context.md5_mutex,
                        LOCK_FAILURE_STEP(LOG_TRACE, SRC_CAP_PROCESS, "th_mutex_lock"));
    if (guard.held()) md5_db_reopen();
  }
  if (cl_timer_start(kUpdateTimerMsec, update_timer_cb, nullptr) == nullptr) {
    CP_LOG(LOG_ERROR, SRC_CAP_PROCESS, "reg update timer failed");
  }
}

}  // namespace

// The locks are made only once every table is.
bool resources_usable(const process_context* context) {
  return context != nullptr && context->proc_mutex.made() && context->md5_mutex.made() &&
         context->fork_rwlock.made();
}

int32_t initialize_resource(process_context* context) {
  assert(context != nullptr && "process_context");
  if (context == nullptr) return -1;

  for (const table_step& step : kTableSteps) {
    if (step.make(context) == nullptr) {
      CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_RETURN", step.name);
      return -1;
    }
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success.", step.name);
  }

  int32_t ret = g_resource_calls.md5_db_create(&context->md5_db, true);
  if (ret != 0) {
    // The MD5 cache works without the database.
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_NONE, ret: %d", "MD5_db_create", ret);
  } else {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success. ret: %d", "MD5_db_create", 0);
  }

  if (!code_step("mutex_init proc", ret = g_resource_calls.mutex_init(&context->proc_mutex.native()))) return ret;
  if (!code_step("mutex_init md5", ret = g_resource_calls.mutex_init(&context->md5_mutex.native()))) return ret;
  if (!code_step("mutex_init fork", ret = g_resource_calls.rwlock_init(&context->fork_rwlock.native()))) return ret;
  // Tables, locks and the process table exist; the exports may use them
  // once the rest of start-up has set what they read (cap_work_thread_steps).

  if (!code_step("load_keepalive_resource", ret = g_resource_calls.load_keepalive())) return ret;
  if (!code_step("reg_module", ret = g_resource_calls.reg_module("cap_process", 180))) return ret;

  stream_pipe* entry = g_resource_calls.pipe_init("proc_entry");
  if (entry == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_RETURN", "stream_pipe_init");
    return -1;
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success.", "stream_pipe_init");

  // Published once the chain is linked (or its build has given up): the IPC
  // thread walks it from proc_entry without a lock.
  ret = g_resource_calls.pipe_build(entry);
  context->proc_entry.store(entry, std::memory_order_release);
  if (!code_step("stream_pipe_build", ret)) return ret;

  update_timer_cb(nullptr);
  return 0;
}

void update_timer_cb(void* /*unused*/) {
  guarded_call("update_timer_cb", [] { refresh_and_rearm(); });
}
