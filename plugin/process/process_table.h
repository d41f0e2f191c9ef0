// The bounded process table of process nodes.
//
// The table is the context's process_info_hash: pid -> process_node, at most
// process_hash_size nodes. Nodes are heap blocks owned by the table and never
// freed while the plug-in runs: a deleted node becomes free (pid 0, at the
// front of node_list) and is reused; when the table is full, the least
// recently inserted or touched node is evicted and reused.
//
// REQUIRES: every caller of the table functions holds proc_mutex, also
// around any read of a node, and copies a node out before releasing it.
#pragma once

#include <cstdint>

#include "cap_process_api.h"
#include "core/list.h"
#include "kivbase.h"
#include "process/record.h"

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

// 0 inserted; 1 table full and node_list empty; -1 failure.
int32_t proc_info_insert(xhash_t* table, uint32_t max, const process_info* info);
process_node* get_hash_node(uint8_t* reused);
int32_t proc_node_fill(process_node* node, const process_info* info);
int32_t proc_node_refill(process_node* node, const process_info* info);
int32_t adpt_cpy(char** text, const char* source, uint32_t have, uint32_t need);
void proc_node_to_info(const process_node* node, process_info* info);
