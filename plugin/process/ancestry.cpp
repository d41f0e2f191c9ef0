#include "process/ancestry.h"

#include <cstring>

#include "core/context.h"
#include "core/lock.h"
#include "core/log.h"
#include "kivbase.h"
#include "process/system_read.h"
#include "process/fork.h"

std::atomic<uint32_t> monitor_pid{0};

namespace {

// The agent's monitor as "tarn_monitor" names it in the module registry.
constexpr char kMonitorName[] = "tarn_monitor";
static_assert(sizeof(kMonitorName) == 13, "the name is compared with its terminator");

int32_t monitor_entry_match(void* arg, const module_entry* entry) {
  if (entry != nullptr && std::memcmp(entry->name, kMonitorName, sizeof(kMonitorName)) == 0) {
    static_cast<std::atomic<uint32_t>*>(arg)->store(entry->pid);
  }
  return 0;  // visit every entry: the last match wins
}

// The walk's progress: tree_pids[0..count] are written, current is the last.
struct walk {
  uint32_t* tree_pids;
  int32_t depth;
  uint32_t current;
  int32_t count;

  // Takes `parent` as the next ancestor; true when the walk ends with it.
  bool step(uint32_t parent) {
    ++count;
    if (count >= depth || parent == 0 || parent == 4) return true;
    CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "=pid: %d, depth: %d", static_cast<int32_t>(parent), count);
    tree_pids[count] = parent;
    current = parent;
    return false;
  }
};

// Follows the valid links of fork_hash from the current pid; true when the
// walk ended on them, false when a link is missing or stale.
bool walk_links(walk* w) REQUIRES_SHARED(g_process_context.fork_read_lock) {
  void* value = nullptr;
  if (xhash_search(g_process_context.fork_hash, &w->current, sizeof(w->current), &value) != 0) return false;
  const auto* entry = static_cast<const fork_node*>(value);
  while (entry != nullptr && fork_link_valid(entry)) {
    entry = entry->parent;
    if (w->step(entry->pid)) return true;
  }
  return false;
}

}  // namespace

void monitor_pid_get(uint32_t* copy) {
  if (monitor_pid.load() == 0) module_walk(monitor_entry_match, &monitor_pid);
  const uint32_t found = monitor_pid.load();
  CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "monitor pid: %d", static_cast<int32_t>(found));
  if (copy != nullptr) *copy = found;
}

uint32_t monitor_pid_known() {
  uint32_t found = monitor_pid.load();
  if (found == 0) monitor_pid_get(&found);
  return found;
}

int32_t tree_pids_walk(uint32_t pid, uint32_t* tree_pids, int32_t depth) {
  if (tree_pids == nullptr || depth <= 0) {
    CP_LOG(LOG_ERROR, SRC_PROC_PIPE_BUILDING, "param illegal");
    return 0;
  }
  tree_pids[0] = pid;
  if (pid == 1 || pid == 4) return 0;
  CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "==tree relation get, %d %d", static_cast<int32_t>(pid), depth);

  walk w{tree_pids, depth, pid, 0};
  bool done = false;
  // A plug-in still starting has no lock: the walk asks the system.
  if (g_process_context.fork_rwlock.made()) {
    // The shared side: walks on many threads at once, none of them writing
    // what another reads; the messages' changes wait for them (fork.h).
    cp_shared_lock guard(g_process_context.fork_read_lock);
    done = walk_links(&w);
  }
  // From here on the relations are given up: every entry may be released
  // as soon as the lock is free, so none is touched again.
  while (!done) {
    CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "fork hash not correct, get proc info");
    uint32_t parent = 0;
    if (system_read_parent(w.current, &parent) != 0) parent = 0;
    // A failed read says nothing about the relation: only a parent that
    // was actually read is recorded.
    if (parent != 0) status_msg_read(w.current, parent);
    done = w.step(parent);
  }
  return 0;
}
