// Process tree queries for other plug-ins, and their per-thread results.
//
// Each calling thread owns one tree_list in thread-local storage: plain
// zero-initialised data (no constructor or destructor runs per thread, which
// keeps it safe in a DLL loaded into threads it did not create). Only that
// thread touches its list and nodes, so no lock guards them; the table work
// of a query takes proc_mutex (lookup.h), the ancestry walk fork_rwlock.
// The worker thread never uses a tree list, but a monitor callback on it
// may query: the functions below may then be entered holding proc_mutex
// (re-entrant, so not EXCLUDES), never md5_mutex or fork_rwlock.
#pragma once

#include <cstdint>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/list.h"
#include "core/thread_annotations.h"

struct tree_node {
  uint32_t in_use;  // 1 while the node holds a result of the thread's last query
  process_info info;
  struct link link;
};

struct tree_list {
  uint32_t inited;   // 1 once the thread called _init_process_info; head is a list from then on
  struct link head;  // the results of the last query (in use) first, in ancestry order
};

// Results of the query exports besides 0 and -1.
constexpr int32_t kTreePidZero = -93;
constexpr int32_t kTreeNotReady = -94;

// All of these act on the calling thread's list.
void tree_nodes_reset();
tree_node* tree_node_get();
int32_t tree_relation_get(int32_t pid) EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock);
int32_t tree_info_get() EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock);
int32_t proc_tree_get(int32_t pid) EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock);
// 0 when pid is the agent monitor or descends from it, -1 otherwise.
int32_t is_agent_process(int32_t pid) EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock);
int32_t proc_query_once(int32_t pid, int32_t depth)
    EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock);
