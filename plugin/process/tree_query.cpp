#include "process/tree_query.h"

#include <cstdlib>
#include <type_traits>

#include "core/alloc.h"
#include "core/context.h"
#include "core/guard.h"
#include "core/log.h"
#include "os/os.h"
#include "process/ancestry.h"
#include "process/lookup.h"
#include "process/process_table.h"

namespace {

constexpr int32_t kTreeMax = 16;
constexpr int32_t kQueryAttempts = 3;
constexpr uint32_t kRetrySleepMs = 300;

// Constant-initialised to zero and trivially destructible: no per-thread
// constructor, destructor or TLS callback of ours is involved.
static_assert(std::is_trivially_default_constructible_v<tree_list> && std::is_trivially_destructible_v<tree_list>);
thread_local tree_list t_tree = {0, {nullptr, nullptr}};

tree_node* node_of(struct link* item) { return list_entry(item, tree_node, link); }

bool plugin_ready() {
  return context_ready() && g_process_context.proc_ready.load(std::memory_order_acquire) == 1;
}

// The walk into 16 pids, the entries after the chain left 0.
void walk_ancestry(int32_t pid, uint32_t (&pids)[kTreeMax])
    EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock) {
  for (uint32_t& p : pids) p = 0;
  tree_pids_walk(static_cast<uint32_t>(pid), pids, kTreeMax);
}

}  // namespace

// Clears the marks only; a record keeps its old contents until tree_node_get hands the node out
// again.
void tree_nodes_reset() {
  if (t_tree.inited == 0) return;
  for (struct link* it = t_tree.head.next; it != &t_tree.head; it = it->next) node_of(it)->in_use = 0;
}

tree_node* tree_node_get() {
  if (t_tree.inited == 0) return nullptr;
  for (struct link* it = t_tree.head.next; it != &t_tree.head; it = it->next) {
    tree_node* node = node_of(it);
    if (node->in_use != 0) continue;
    proc_info_reset(&node->info);
    node->in_use = 1;
    return node;
  }
  return nullptr;
}

int32_t tree_relation_get(int32_t pid) {
  uint32_t pids[kTreeMax];
  walk_ancestry(pid, pids);
  for (uint32_t p : pids) {
    // Pids 0 and 1 end the chain and get no node: 40, 12, 1, 0 marks two nodes.
    if (p == 0 || p == 1) break;
    tree_node* node = tree_node_get();
    // The list is shorter than the chain, as with one node and three ancestors. proc_tree_get then
    // drops the partial marks.
    if (node == nullptr) return -1;
    node->info.pid = static_cast<int32_t>(p);
  }
  return 0;
}

int32_t tree_info_get() {
  if (t_tree.inited == 0) return -1;
  process_info* infos[kTreeMax] = {};
  int32_t count = 0;
  for (struct link* it = t_tree.head.next; it != &t_tree.head && count < kTreeMax; it = it->next) {
    tree_node* node = node_of(it);
    // Marked nodes form a prefix of the list, so the first free one ends the results.
    if (node->in_use == 0) break;
    infos[count++] = &node->info;
  }
  int32_t results[kTreeMax] = {};
  proc_info_query_run(infos, count, results);
  // A process that cannot be read keeps its pid alone.
  int32_t filled = 0;
  for (int32_t i = 0; i < count; ++i) filled += results[i] == 0 ? 1 : 0;
  // One readable process is enough: results 0, -1, -1 give success. With no marked node the count
  // stays 0 and the call fails.
  return filled > 0 ? 0 : -1;
}

int32_t proc_tree_get(int32_t pid) {
  if (tree_relation_get(pid) != 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "tree_relation_get error");
  } else if (tree_info_get() == 0) {
    return 0;
  } else {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "tree_info_get error");
  }
  tree_nodes_reset();
  return -1;
}

int32_t is_agent_process(int32_t pid) {
  // The walk needs the parent relations, which start-up makes.
  if (!context_ready()) return -1;
  const uint32_t agent = monitor_pid_known();
  uint32_t pids[kTreeMax];
  walk_ancestry(pid, pids);
  for (uint32_t p : pids) {
    // Tested before the comparison, so an agent value of 0 or 1 never matches.
    if (p == 0 || p == 1) return -1;
    if (p == agent) return 0;
  }
  return -1;
}

int32_t proc_query_once(int32_t pid, int32_t depth) {
  if (!plugin_ready() || t_tree.inited == 0) return kTreeNotReady;
  if (pid == 0) return kTreePidZero;
  tree_nodes_reset();
  // Only depth 1 skips the tree; any other value asks for the whole chain. A failed tree query has
  // cleared its marks, so the single record below lands in the front node.
  if (depth != 1 && proc_tree_get(pid) == 0) return 0;
  tree_node* node = tree_node_get();
  if (node == nullptr) return -1;
  if (proc_info_query(pid, &node->info) == 0) return 0;
  // Without this, popping or picking would return a record whose read failed.
  node->in_use = 0;
  return -1;
}

static int32_t init_process_info(int32_t count) {
  // Nodes of an earlier call stay where the caller's pointers expect them:
  // callers release them with _free_process_info first.
  list_init(&t_tree.head);
  t_tree.inited = 1;
  for (int32_t i = 0; i < count; ++i) {
    auto* node = static_cast<tree_node*>(cp_calloc(1, sizeof(tree_node)));
    if (node == nullptr) {
      CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "malloc tree_node failed");
      return -1;
    }
    list_add_front(&t_tree.head, &node->link);
  }
  return 0;
}

static void free_process_info() {
  if (t_tree.inited == 0) return;
  while (!list_empty(&t_tree.head)) {
    struct link* first = t_tree.head.next;
    list_del(first);
    std::free(node_of(first));
  }
}

static int32_t query_process_info_once(int32_t pid, int32_t depth) {
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "query %d, depth %d", pid, depth);
  if (is_agent_process(pid) == 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%d is agent process", pid);
    return -1;
  }
  return proc_query_once(pid, depth);
}

static int32_t query_process_info(int32_t pid, int32_t depth) {
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "query %d, depth %d", pid, depth);
  int32_t result = -1;
  for (int32_t attempt = 0; attempt < kQueryAttempts; ++attempt) {
    if (attempt == 0 && is_agent_process(pid) == 0) {
      CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%d is agent process", pid);
      return -1;
    }
    result = proc_query_once(pid, depth);
    if (result == 0 || result == kTreePidZero) return result;
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "waiting for proc info update, ret: %d", result);
    os_sleep_msec(kRetrySleepMs);
  }
  CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%d get proc info %d times fail", pid, kQueryAttempts);
  return result;
}

static process_info* pop_process_info() {
  if (t_tree.inited == 0 || list_empty(&t_tree.head)) return nullptr;
  struct link* first = t_tree.head.next;
  tree_node* node = node_of(first);
  if (node->in_use == 0) return nullptr;
  list_move_tail(&t_tree.head, first);
  node->in_use = 0;
  return &node->info;
}

static process_info* pick_process_info(int32_t index) {
  if (t_tree.inited == 0 || index < 0) return nullptr;
  struct link* it = t_tree.head.next;
  for (int32_t i = 0; i < index && it != &t_tree.head; ++i) it = it->next;
  if (it == &t_tree.head) return nullptr;
  tree_node* node = node_of(it);
  return node->in_use != 0 ? &node->info : nullptr;
}

static void memset_process_info(process_info* info) { proc_info_reset(info); }

// The exports run their bodies through the guard: nothing the C++ library
// throws reaches the caller (core/guard.h).

// A query cut short fails and leaves no half-filled result to be popped.
template <typename Fn>
static int32_t guarded_query(const char* entry, Fn&& query) {
  int32_t result = -1;
  if (!guarded_call(entry, [&] { result = query(); })) {
    tree_nodes_reset();
    return -1;
  }
  return result;
}

int32_t _init_process_info(int32_t count) {
  return guarded("_init_process_info", -1, [=] { return init_process_info(count); });
}

void _free_process_info(void) {
  guarded_call("_free_process_info", [] { free_process_info(); });
}

int32_t _query_process_info_once(int32_t pid, int32_t depth) {
  return guarded_query("_query_process_info_once", [=] { return query_process_info_once(pid, depth); });
}

int32_t _query_process_info(int32_t pid, int32_t depth) {
  return guarded_query("_query_process_info", [=] { return query_process_info(pid, depth); });
}

process_info* _pop_process_info(void) { return guarded("_pop_process_info", nullptr, [] { return pop_process_info(); }); }

process_info* _pick_process_info(int32_t index) {
  return guarded("_pick_process_info", nullptr, [=] { return pick_process_info(index); });
}

void _memset_process_info(process_info* info) {
  guarded_call("_memset_process_info", [=] { memset_process_info(info); });
}
