// Application types that other plug-ins give to processes: stored on the
// process's node and its parent's in the process table, under proc_mutex
// and proc_read_lock's exclusive side for the whole operation (the parent
// may be read and hashed meanwhile): no lookup sees one tagged without the other.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/guard.h"
#include "core/lock.h"
#include "core/log.h"
#include "os/os.h"
#include "process/lookup.h"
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

// The caller's first `length` bytes as a text of the plug-in's encoding,
// like every text the reader gives (on Linux a byte that is not UTF-8
// becomes U+FFFD), cut at a whole character to the field: a type goes into
// the event message as it is. Heap (free), or null when it cannot be made.
char* app_type_convert(const char* text, uint32_t length) {
  char raw[kAppTypeMax + 1];
  std::memcpy(raw, text, length);
  raw[length] = '\0';
  char* copy = narrow_to_text_dup(raw);
  if (copy == nullptr) return nullptr;
  // Only a conversion to UTF-8 makes it longer than the caller's bytes.
  copy[os_text_whole_prefix(copy, kAppTypeMax)] = '\0';
  return copy;
}

// Stores the type on a node that has none yet. 0, or -1 when the copy failed.
int32_t tag_node(process_node* node, const app_type_text& type)
    REQUIRES(g_process_context.proc_mutex, g_process_context.proc_read_lock) {
  if (!node_text_empty(node->app_type)) return 0;
  return adpt_cpy(&node->app_type, type.text, node_text_size(node->app_type), type.length + 1);
}

// The parent's part. An unknown parent is read and hashed here, under
// both locks: md5_mutex is taken inside, so it is not held.
void tag_parent(int32_t ppid, const app_type_text& type)
    REQUIRES(g_process_context.proc_mutex, g_process_context.proc_read_lock) EXCLUDES(g_process_context.md5_mutex) {
  if (process_node* parent = process_table_find(ppid); parent != nullptr) {
    if (tag_node(parent, type) != 0) return;
    process_table_touch(parent);
  } else {
    process_info record;
    bool keep = false;
    // A parent whose own parent could not be read is not kept, and with it
    // goes its type: it is tagged when it is next read.
    if (proc_info_read_system(ppid, &record, &keep) != 0 || !keep) return;
    std::memcpy(record.app_type, type.text, type.length);
    record.app_type[type.length] = '\0';
    process_table_insert(&record);
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "add app_type, ppid:%d", ppid);
}

}  // namespace

static int32_t add_app_type(int32_t pid, const char* app_type, uint32_t len) {
  if (pid < 0 || app_type == nullptr || len > kAppTypeMax) {
    CP_LOG(LOG_ERROR, SRC_CAP_PROCESS_IMPL, "add_app_type failed:error param");
    return -1;
  }
  if (!context_ready()) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "add_app_type failed:process table not ready");
    return -1;
  }
  // A text shorter than len ends at its terminator.
  const std::unique_ptr<char, void (*)(void*)> converted(
      app_type_convert(app_type, static_cast<uint32_t>(strnlen(app_type, len))), free);
  if (converted == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "add_app_type failed:convert app_type");
    return -1;
  }
  const app_type_text type{converted.get(), static_cast<uint32_t>(std::strlen(converted.get()))};

  cp_mutex_lock guard(g_process_context.proc_mutex,
                      LOCK_FAILURE_STEP(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "try_mutex_lock_inside_time"));
  if (!guard.held()) return guard.code();

  {
    cp_exclusive_lock readers_out(g_process_context.proc_read_lock);
    process_node* node = process_table_find(pid);
    if (node == nullptr) {
      CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "add_app_type failed:can't find pid %d in hash", pid);
    } else {
      process_table_touch(node);
      if (tag_node(node, type) == 0) {
        CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "add app_type,pid:%d,exe:%s", pid,
               node->path != nullptr ? node->path : "");
        int32_t ppid = node->ppid;
        if (ppid != 0 && ppid != 1) tag_parent(ppid, type);
      }
    }
  }

  return guard.unlock(LOCK_FAILURE_STEP(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "pthread_mutex_unlock"));
}

int32_t _add_app_type(int32_t pid, const char* app_type, uint32_t len) {
  return guarded("_add_app_type", -1, [=] { return add_app_type(pid, app_type, len); });
}
