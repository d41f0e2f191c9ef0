#include "process/fork.h"

#include "core/alloc.h"
#include "core/context.h"
#include "core/lock.h"
#include "core/log.h"
#include "kivbase.h"

namespace {

fork_node* fork_find(uint32_t pid) REQUIRES(g_process_context.fork_read_lock) {
  void* value = nullptr;
  if (xhash_search(g_process_context.fork_hash, &pid, sizeof(pid), &value) != 0) return nullptr;
  return static_cast<fork_node*>(value);
}

// A new entry under `pid`, or null (nothing inserted) when it cannot be made.
fork_node* fork_add(uint32_t pid, uint32_t now) REQUIRES(g_process_context.fork_read_lock) {
  auto* node = static_cast<fork_node*>(cp_calloc(1, sizeof(fork_node)));
  if (node == nullptr) return nullptr;
  node->pid = pid;
  node->time = now;
  if (xhash_insert(g_process_context.fork_hash, &pid, sizeof(pid), node) != 0) {
    free(node);
    return nullptr;
  }
  return node;
}

// One message: `renew` gives an existing child entry a new time (a fork names
// a new process; a status message only reports a known one's parent).
int32_t fork_record(uint32_t pid, uint32_t ppid, uint32_t now, bool renew) REQUIRES(g_process_context.fork_read_lock) {
  fork_node* child = fork_find(pid);
  if (child != nullptr) {
    if (renew) child->time = now;
  } else {
    child = fork_add(pid, now);
    if (child == nullptr) {
      CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "malloc failed");
      return -1;
    }
  }

  if (ppid == pid) {
    // A process is never its own parent: a self link would make the ancestry
    // walk repeat the same process.
    child->parent = nullptr;
    child->parent_time = 0;
  } else if (fork_node* parent = fork_find(ppid); parent != nullptr) {
    child->parent_time = parent->time;
    child->parent = parent;
  } else {
    parent = fork_add(ppid, now);
    if (parent == nullptr) {
      CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "malloc failed");
      return -1;
    }
    child->parent = parent;
    child->parent_time = now;
  }

  if (xhash_count(g_process_context.fork_hash) >= g_process_context.fork_hash_max) {
    xhash_clear(g_process_context.fork_hash);
  }
  return 0;
}

int32_t fork_message(uint32_t pid, uint32_t ppid, bool renew) EXCLUDES(g_process_context.fork_rwlock) {
  uint32_t now = get_uptime_sec();
  if (renew) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "receive fork msg,pid:%d,ppid:%d", static_cast<int32_t>(pid),
           static_cast<int32_t>(ppid));
  } else {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "read status msg,pid:%d,ppid:%d", static_cast<int32_t>(pid),
           static_cast<int32_t>(ppid));
  }
  // Before start-up has made the lock it cannot be taken: the same line.
  const lock_failure lock_failed = LOCK_FAILURE_LINE(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "try lock fork wr fail");
  if (!context_ready()) {
    lock_failed.write(-1);
    return -1;
  }
  cp_write_lock guard(g_process_context.fork_rwlock, lock_failed);
  if (!guard.held()) return -1;
  // The walks read without fork_rwlock: they are kept out of the change here.
  cp_exclusive_lock readers_out(g_process_context.fork_read_lock);
  // Given back unchecked at the scope's end, as it always was.
  return fork_record(pid, ppid, now, renew);
}

}  // namespace

bool fork_link_valid(const fork_node* child) {
  if (child == nullptr || child->parent == nullptr) return false;
  return child->pid != 0 && child->parent->pid != 0 && child->parent_time == child->parent->time;
}

int32_t fork_msg_receive(uint32_t pid, uint32_t ppid) { return fork_message(pid, ppid, true); }

int32_t status_msg_read(uint32_t pid, uint32_t ppid) { return fork_message(pid, ppid, false); }
