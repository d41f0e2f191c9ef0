#include "startup/resources.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "core/context.h"
#include "core/log.h"
#include "md5/md5_db.h"
#include "pipeline/stage.h"
#include "process/process_table.h"
#include "startup/entry.h"
#include "startup/resources_internal.h"

namespace {

void free_value(void* value) { free(value); }

int32_t load_keepalive_call() { return load_keepalive_resource(); }

const resource_calls k_real_calls = {xhash_create,     xhash_create2,       MD5_db_create,
                                     th_mutex_init,    th_rwlock_init,      load_keepalive_call,
                                     reg_module,       stream_pipe_init,    stream_pipe_build};
resource_calls g_calls = k_real_calls;

// Steps 2 to 7: one table each, into its context field; the first null
// handle ends the initialisation.
struct table_step {
  const char* name;
  xhash_t* process_context::*field;
  xhash_t* (*make)();
};

xhash_t* make_md5_hash() { return g_calls.create(free_value, nullptr); }
xhash_t* make_process_info_hash() { return g_calls.create2(proc_node_release, pid_hash, pid_equal, nullptr); }
xhash_t* make_plain_hash() { return g_calls.create(nullptr, nullptr); }
xhash_t* make_fork_hash() { return g_calls.create2(free_value, pid_hash, pid_equal, nullptr); }

constexpr table_step k_table_steps[] = {
    {"create md5_hash.", &process_context::md5_hash, make_md5_hash},
    {"create process_info_hash.", &process_context::process_info_hash, make_process_info_hash},
    {"create events_hash.", &process_context::events_hash, make_plain_hash},
    {"create fork_hash", &process_context::fork_hash, make_fork_hash},
    {"create balck_list", &process_context::black_list, make_plain_hash},
    {"create white_list", &process_context::white_list, make_plain_hash},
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

}  // namespace

int32_t initialize_resource(process_context* context) {
  assert(context != nullptr && "process_context");
  if (context == nullptr) return -1;

  list_init(&context->node_list);

  for (const table_step& step : k_table_steps) {
    xhash_t* table = step.make();
    context->*step.field = table;
    if (table == nullptr) {
      CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_RETURN", step.name);
      return -1;
    }
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success.", step.name);
  }

  int32_t ret = g_calls.md5_db_create(&context->md5_db, true);
  if (ret != 0) {
    // The MD5 cache works without the database.
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_NONE, ret: %d", "MD5_db_create", ret);
  } else {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success. ret: %d", "MD5_db_create", 0);
  }

  if (!code_step("mutex_init proc", ret = g_calls.mutex_init(&context->proc_mutex.native()))) return ret;
  if (!code_step("mutex_init md5", ret = g_calls.mutex_init(&context->md5_mutex.native()))) return ret;
  if (!code_step("mutex_init fork", ret = g_calls.rwlock_init(&context->fork_rwlock.native()))) return ret;
  // Tables, locks and node_list exist: the exports may use them from now on.
  context_mark_ready();

  if (!code_step("load_keepalive_resource", ret = g_calls.load_keepalive())) return ret;
  if (!code_step("reg_module", ret = g_calls.reg_module("cap_process", 180))) return ret;

  stream_pipe* entry = g_calls.pipe_init("proc_entry");
  if (entry == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS, "%s fail, ACTION_RETURN", "stream_pipe_init");
    return -1;
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "%s success.", "stream_pipe_init");

  // Published once the chain is linked (or its build has given up): the IPC
  // thread walks it from proc_entry without a lock.
  ret = g_calls.pipe_build(entry);
  context->proc_entry.store(entry, std::memory_order_release);
  if (!code_step("stream_pipe_build", ret)) return ret;

  update_timer_cb(nullptr);
  return 0;
}

uint32_t pid_hash(const void* key) {
  if (key == nullptr) return 0;
  uint32_t value = 0;
  memcpy(&value, key, sizeof(value));
  return value;
}

int32_t pid_equal(const void* a, uint32_t /*length*/, const void* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
  return memcmp(a, b, sizeof(uint32_t)) == 0 ? 0 : 1;
}

void proc_node_release(void* value) {
  if (value == nullptr) return;
  process_node* node = static_cast<process_node*>(value);
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "hash delete pid %d\n", node->pid);
  node->pid = 0;
  // Free nodes wait at the front for reuse; the node keeps its buffers.
  list_move_front(&g_process_context.node_list, &node->link);
}

const resource_calls& resource_real_calls() { return k_real_calls; }

void resource_set_calls(const resource_calls* calls) { g_calls = calls != nullptr ? *calls : k_real_calls; }
