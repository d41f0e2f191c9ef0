#include "process/ancestry.h"

#include <cstring>

#include "core/context.h"
#include "core/log.h"
#include "kivbase.h"
#include "process/system_read.h"
#include "process/fork.h"

std::atomic<uint32_t> monitor_pid{0};

namespace {

// The agent's monitor as "tarn_monitor" names it in the module registry.
constexpr char MONITOR_NAME[] = "tarn_monitor";
static_assert(sizeof(MONITOR_NAME) == 13, "the name is compared with its terminator");

int32_t monitor_entry_match(void* arg, const module_entry* entry) {
  if (entry != nullptr && std::memcmp(entry->name, MONITOR_NAME, sizeof(MONITOR_NAME)) == 0) {
    static_cast<std::atomic<uint32_t>*>(arg)->store(entry->pid);
  }
  return 0;  // visit every entry: the last match wins
}

// The parent of `pid` read from the system; 0 when it cannot be read.
uint32_t system_parent(uint32_t pid) {
  uint32_t ppid = 0;
  if (system_read_parent(pid, &ppid) != 0) return 0;
  return ppid;
}

}  // namespace

void monitor_pid_get(uint32_t* copy) {
  if (monitor_pid.load() == 0) module_walk(monitor_entry_match, &monitor_pid);
  const uint32_t found = monitor_pid.load();
  CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "monitor pid: %d", static_cast<int32_t>(found));
  if (copy != nullptr) *copy = found;
}

int32_t tree_pids_walk(uint32_t pid, uint32_t* tree_pids, int32_t depth) {
  if (tree_pids == nullptr || depth <= 0) {
    CP_LOG(LOG_ERROR, SRC_PROC_PIPE_BUILDING, "param illegal");
    return 0;
  }
  tree_pids[0] = pid;
  if (pid == 1 || pid == 4) return 0;
  CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "==tree relation get, %d %d", static_cast<int32_t>(pid), depth);

  // The write side: the agent's base library offers no read side.
  th_rwlock_t* lock = g_process_context.fork_rwlock;
  bool locked = lock != nullptr && th_rwlock_wrlock(lock) == 0;
  const fork_node* entry = nullptr;
  if (locked) {
    void* value = nullptr;
    if (xhash_search(g_process_context.fork_hash, &pid, sizeof(pid), &value) == 0) {
      entry = static_cast<const fork_node*>(value);
    }
  }

  uint32_t current = pid;
  int32_t count = 0;
  for (;;) {
    uint32_t parent = 0;
    if (locked && entry != nullptr && fork_link_valid(entry)) {
      entry = entry->parent;
      parent = entry->pid;
    } else {
      // From here on the relations are given up: every entry may be released
      // as soon as the lock is free, so none is touched again.
      if (locked) {
        th_rwlock_wrunlock(lock);
        locked = false;
      }
      entry = nullptr;
      CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "fork hash not correct, get proc info");
      parent = system_parent(current);
      // A failed read says nothing about the relation: only a parent that
      // was actually read is recorded.
      if (parent != 0) status_msg_read(current, parent);
    }
    ++count;
    if (count >= depth || parent == 0 || parent == 4) break;
    CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "=pid: %d, depth: %d", static_cast<int32_t>(parent), count);
    tree_pids[count] = parent;
    current = parent;
  }
  if (locked) th_rwlock_wrunlock(lock);
  return 0;
}
