// Inside process/ only (other folders use processes.h). The bounded process
// table of process nodes: the one way to the context's
// process_info_hash (pid -> process_node) and node_list.
//
// At most process_hash_size nodes. Nodes are heap blocks owned by the table
// and never freed while the plug-in runs: a removed node becomes free (pid
// 0, at the front of node_list) and is reused; when the table is full, the
// least recently inserted or touched node is evicted and reused. node_list
// holds the free nodes first, then the used ones from least to most
// recently used.
//
// Callers: the exports (other plug-ins' threads), the worker thread's
// intake and pipeline, the IPC thread's dumps.
// Writers hold proc_mutex and, for as long as their change must look whole
// to readers, proc_read_lock's exclusive side (taken within proc_mutex);
// readers (the lookups, the dumps) hold proc_read_lock's shared side
// around the search and the copy of a node, many at once, and copy the
// node out before they release it; nodes only reached through node_list
// are read under proc_mutex. The compiler checks it through the REQUIRES
// below. The exceptions: process_table_create (start-up, before the lock
// exists or other threads run), the unlocked process_table_count of the
// run-status dump, and the pure pid callbacks and text helpers.
#pragma once

#include <cstdint>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/list.h"
#include "core/thread_annotations.h"
#include "kivbase.h"
#include "process/processes.h"

struct process_node {
  uint64_t update_time;
  char* cur_path;   // owned; each buffer exactly as large as the text it last received
  char* path;
  char* cmdline;
  char* user_name;
  char* app_type;
  uint64_t guid;
  int32_t pid;      // 0 marks a free node
  int32_t ppid;
  int8_t ppid_flag;
  char md5[33];
  uint32_t login_id;
  uint32_t login_type;
  struct link link;        // place in node_list
};

// pid_hash, pid_equal, process_table_create, _insert, _remove, _count and
// the copy-outs of an entry for other folders: processes.h.

// The node filed under pid, or null.
process_node* process_table_find(int32_t pid) REQUIRES_SHARED(g_process_context.proc_read_lock);
// Marks a node most recently used: it moves to the used end of node_list.
void process_table_touch(process_node* node) REQUIRES(g_process_context.proc_mutex);
// Live entries in the hash's own order, each with the pid it is filed under.
void process_table_walk(void (*visit)(int32_t filed_under, const process_node* node, void* arg), void* arg)
    REQUIRES(g_process_context.proc_mutex) REQUIRES_SHARED(g_process_context.proc_read_lock);
// Every node in node_list order, free ones (pid 0) included.
void process_table_walk_nodes(void (*visit)(const process_node* node, void* arg), void* arg)
    REQUIRES(g_process_context.proc_mutex);

// Node helpers of the table and of the app-type tagging. adpt_cpy copies a
// text into a buffer it may replace (a node's: under both locks, as a
// writer); proc_node_to_info copies a node out, so it reads the node under
// proc_read_lock.
int32_t adpt_cpy(char** text, const char* source, uint32_t have, uint32_t need);
void proc_node_to_info(const process_node* node, process_info* info)
    REQUIRES_SHARED(g_process_context.proc_read_lock);
