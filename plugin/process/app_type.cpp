// Application types that other plug-ins give to processes: stored on the
// process's node and its parent's in the process table, under proc_mutex
// for the whole operation (the parent may be read and hashed meanwhile).
#include <cstring>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/log.h"
#include "os/os.h"
#include "process/process_table.h"

namespace {

constexpr uint32_t kAppTypeMax = 127;

struct app_type_text {
  const char* text;
  uint32_t length;  // without terminator, never past the caller's terminator
};

uint32_t node_text_size(const char* text) {
  return text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text) + 1);
}

bool node_text_empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Stores the type on a node that has none yet. 0, or -1 when the copy failed.
int32_t tag_node(process_node* node, const app_type_text& type) {
  if (!node_text_empty(node->app_type)) return 0;
  return adpt_cpy(&node->app_type, type.text, node_text_size(node->app_type), type.length + 1);
}

// The parent's part. REQUIRES: proc_mutex held.
void tag_parent(int32_t ppid, const app_type_text& type) {
  process_context& ctx = g_process_context;
  void* value = nullptr;
  if (xhash_search(ctx.process_info_hash, &ppid, sizeof(ppid), &value) == 0) {
    auto* parent = static_cast<process_node*>(value);
    if (tag_node(parent, type) != 0) return;
    list_move_tail(&ctx.node_list, &parent->link);
  } else {
    process_info record;
    proc_info_reset(&record);
    record.pid = ppid;
    if (ppid == 4) {
      proc_info_make_system(&record);
    } else if (os_reader()->read_process_info(ppid, &record) != 0) {
      return;
    }
    record.guid = proc_guid(record.pid, record.ppid);
    get_md5_info(record.path, record.md5, static_cast<int32_t>(sizeof(record.md5)), nullptr);
    std::memcpy(record.app_type, type.text, type.length);
    record.app_type[type.length] = '\0';
    proc_info_insert(ctx.process_info_hash, ctx.process_hash_size, &record);
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "add app_type, ppid:%d", ppid);
}

}  // namespace

int32_t _add_app_type(int32_t pid, const char* app_type, uint32_t len) {
  if (pid < 0 || app_type == nullptr || len > kAppTypeMax) {
    CP_LOG(LOG_ERROR, SRC_CAP_PROCESS_IMPL, "add_app_type failed:error param");
    return -1;
  }
  if (!context_ready()) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "add_app_type failed:process table not ready");
    return -1;
  }
  // A text shorter than len ends at its terminator.
  const app_type_text type{app_type, static_cast<uint32_t>(strnlen(app_type, len))};

  process_context& ctx = g_process_context;
  int32_t ret = th_mutex_lock(ctx.proc_mutex.native());
  if (ret != 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN, ret: %d", "try_mutex_lock_inside_time", ret);
    return ret;
  }

  void* value = nullptr;
  if (xhash_search(ctx.process_info_hash, &pid, sizeof(pid), &value) != 0) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "add_app_type failed:can't find pid %d in hash", pid);
  } else {
    auto* node = static_cast<process_node*>(value);
    list_move_tail(&ctx.node_list, &node->link);
    if (tag_node(node, type) == 0) {
      CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "add app_type,pid:%d,exe:%s", pid,
             node->path != nullptr ? node->path : "");
      int32_t ppid = node->ppid;
      if (ppid != 0 && ppid != 1) tag_parent(ppid, type);
    }
  }

  ret = th_mutex_unlock(ctx.proc_mutex.native());
  if (ret != 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN, ret: %d", "pthread_mutex_unlock", ret);
    return ret;
  }
  return 0;
}
