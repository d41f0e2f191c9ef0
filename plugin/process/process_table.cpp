#include "process/process_table.h"

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/context.h"
#include "core/log.h"
#include "os/os.h"

namespace {

// Length of a record's text, never beyond its field: a record from outside
// may lack a terminator, and its copy then ends at the last whole character
// before the field's last byte.
size_t field_len(const char* text, size_t field_size) { return os_text_whole_prefix(text, field_size - 1); }

char* dup_field(const char* text, size_t field_size) {
  size_t n = field_len(text, field_size);
  char* copy = static_cast<char*>(cp_malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

uint32_t text_need(const char* text, size_t field_size) {
  return static_cast<uint32_t>(field_len(text, field_size) + 1);
}

uint32_t text_have(const char* text) { return text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text) + 1); }

// Turns a node that holds no table entry into a free node at the front.
// The one way a node becomes free.
void node_make_free(process_node* node) REQUIRES(g_process_context.proc_mutex, g_process_context.proc_read_lock) {
  node->pid = 0;
  list_move_front(&g_process_context.node_list, &node->link);
}

// The hash's release: the entry's node becomes free and keeps its buffers.
// Called inside xhash_delete and xhash_insert, so under both locks.
void node_release(void* value) REQUIRES(g_process_context.proc_mutex, g_process_context.proc_read_lock) {
  if (value == nullptr) return;
  process_node* node = static_cast<process_node*>(value);
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS, "hash delete pid %d\n", node->pid);
  node_make_free(node);
}

// The fields a new and a reused node take alike, before their texts. The
// logon fields are left to the callers: a refill whose texts fail keeps the
// old ones. False (nothing copied) for a null argument.
bool node_take_ids(process_node* node, const process_info* info)
    REQUIRES(g_process_context.proc_mutex, g_process_context.proc_read_lock) {
  if (node == nullptr || info == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return false;
  }
  node->pid = info->pid;
  node->ppid = info->ppid;
  node->guid = info->guid;
  node->ppid_flag = info->ppid_flag;
  node->update_time = info->update_time;
  std::memcpy(node->md5, info->md5, sizeof(node->md5));
  return true;
}

int32_t node_fill(process_node* node, const process_info* info)
    REQUIRES(g_process_context.proc_mutex, g_process_context.proc_read_lock) {
  if (!node_take_ids(node, info)) return -1;
  node->login_id = info->login_id;
  node->login_type = info->login_type;

  node->path = dup_field(info->path, sizeof(info->path));
  node->cur_path = dup_field(info->cur_path, sizeof(info->cur_path));
  node->user_name = dup_field(info->user_name, sizeof(info->user_name));
  node->cmdline = dup_field(info->cmdline, sizeof(info->cmdline));
  node->app_type = dup_field(info->app_type, sizeof(info->app_type));

  if (node->path != nullptr && node->cur_path != nullptr && node->user_name != nullptr && node->cmdline != nullptr &&
      node->app_type != nullptr) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "internal->pid %d,internal->cmd_line %s\n", node->pid, node->cmdline);
    return 0;
  }
  char** texts[] = {&node->path, &node->cur_path, &node->user_name, &node->cmdline, &node->app_type};
  for (char** text : texts) {
    std::free(*text);
    *text = nullptr;
  }
  CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "malloc failed");
  return -1;
}

int32_t node_refill(process_node* node, const process_info* info)
    REQUIRES(g_process_context.proc_mutex, g_process_context.proc_read_lock) {
  if (!node_take_ids(node, info)) return -1;

  struct text_copy {
    char** text;
    const char* source;
    size_t field_size;
  };
  const text_copy copies[] = {
      {&node->path, info->path, sizeof(info->path)},
      {&node->cur_path, info->cur_path, sizeof(info->cur_path)},
      {&node->user_name, info->user_name, sizeof(info->user_name)},
      {&node->cmdline, info->cmdline, sizeof(info->cmdline)},
      {&node->app_type, info->app_type, sizeof(info->app_type)},
  };
  for (const text_copy& c : copies) {
    int32_t ret = adpt_cpy(c.text, c.source, text_have(*c.text), text_need(c.source, c.field_size));
    if (ret != 0) {
      CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN, ret: %d", "adpt_cpy", ret);
      return ret;
    }
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s success. ret: %d", "adpt_cpy", 0);
  }
  node->login_id = info->login_id;
  node->login_type = info->login_type;
  return 0;
}

// A node for a new entry, placed at the used end: the free node at the
// front when there is one, else a new one. `reused` tells which.
process_node* take_node(bool* reused) REQUIRES(g_process_context.proc_mutex, g_process_context.proc_read_lock) {
  struct link* nodes = &g_process_context.node_list;
  if (!list_empty(nodes)) {
    process_node* first = list_entry(nodes->next, process_node, link);
    if (first->pid == 0) {
      list_move_tail(nodes, &first->link);
      *reused = true;
      return first;
    }
  }
  auto* node = static_cast<process_node*>(cp_calloc(1, sizeof(process_node)));
  if (node == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "malloc failed");
    return nullptr;
  }
  list_add_tail(nodes, &node->link);
  *reused = false;
  return node;
}

// process_table_walk's visit, carried through xhash_walk.
struct walk_visit {
  void (*visit)(int32_t filed_under, const process_node* node, void* arg);
  void* arg;
};

// Called inside xhash_walk, so under process_table_walk's locks.
int32_t visit_entry(const void* key, uint32_t keylen, void* value, void* arg)
    REQUIRES(g_process_context.proc_mutex) REQUIRES_SHARED(g_process_context.proc_read_lock) {
  int32_t pid = 0;
  if (keylen == sizeof(pid)) std::memcpy(&pid, key, sizeof(pid));
  const walk_visit* w = static_cast<const walk_visit*>(arg);
  w->visit(pid, static_cast<const process_node*>(value), w->arg);
  return 0;
}

// A node as a dump sees it; its texts stay the node's.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

process_entry_view node_view(const process_node* node) REQUIRES(g_process_context.proc_mutex) {
  return process_entry_view{node->pid,
                            node->ppid,
                            node->guid,
                            node->ppid_flag,
                            text_or_empty(node->cur_path),
                            text_or_empty(node->path),
                            node->md5,
                            text_or_empty(node->cmdline),
                            text_or_empty(node->user_name),
                            node->update_time};
}

struct entry_view_visit {
  void (*visit)(int32_t filed_under, const process_entry_view& entry, void* arg);
  void* arg;
};

void view_entry(int32_t filed_under, const process_node* node, void* arg) REQUIRES(g_process_context.proc_mutex) {
  const entry_view_visit* v = static_cast<const entry_view_visit*>(arg);
  v->visit(filed_under, node_view(node), v->arg);
}

struct node_view_visit {
  void (*visit)(const process_entry_view& entry, void* arg);
  void* arg;
};

void view_node(const process_node* node, void* arg) REQUIRES(g_process_context.proc_mutex) {
  const node_view_visit* v = static_cast<const node_view_visit*>(arg);
  v->visit(node_view(node), v->arg);
}

}  // namespace

uint32_t pid_hash(const void* key) {
  if (key == nullptr) return 0;
  uint32_t value = 0;
  std::memcpy(&value, key, sizeof(value));
  return value;
}

int32_t pid_equal(const void* a, uint32_t /*length*/, const void* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
  return std::memcmp(a, b, sizeof(uint32_t)) == 0 ? 0 : 1;
}

// Start-up, before proc_mutex exists and before other threads: no lock to hold.
xhash_t* process_table_create(process_context* ctx, process_table_create2_fn create2) NO_THREAD_SAFETY_ANALYSIS {
  list_init(&ctx->node_list);
  ctx->process_info_hash = create2(node_release, pid_hash, pid_equal, nullptr);
  return ctx->process_info_hash;
}

process_node* process_table_find(int32_t pid) {
  void* value = nullptr;
  if (xhash_search(g_process_context.process_info_hash, &pid, sizeof(pid), &value) != 0) return nullptr;
  return static_cast<process_node*>(value);
}

void process_table_touch(process_node* node) { list_move_tail(&g_process_context.node_list, &node->link); }

int32_t process_table_insert(const process_info* info) {
  xhash_t* table = g_process_context.process_info_hash;
  if (table == nullptr || info == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  struct link* nodes = &g_process_context.node_list;
  if (xhash_count(table) >= g_process_context.process_hash_size) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "reach max hash node num.\n");
    if (list_empty(nodes)) {
      CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN, ret: %d", "list_empty", 1);
      return 1;
    }
    // The one eviction: the least recently used node becomes free, and so
    // the node take_node reuses.
    process_table_remove(list_entry(nodes->next, process_node, link)->pid);
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "delete old node suc.\n");
  }

  bool reused = false;
  process_node* node = take_node(&reused);
  if (node == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN", "get_hash_node");
    return -1;
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s success.", "get_hash_node");

  if (!reused) {
    if (node_fill(node, info) != 0) {
      list_del(&node->link);
      std::free(node);
      return -1;
    }
  } else if (node_refill(node, info) != 0) {
    // The node is in no table entry now; a pid left in it would later make
    // an eviction delete whichever node is then filed under that pid.
    node_make_free(node);
    return -1;
  }

  int32_t pid = info->pid;
  if (xhash_insert(table, &pid, sizeof(pid), node) != 0) {
    // A node filed nowhere must not keep its pid: the list would grow past
    // the table's size, and an eviction would delete whichever node is
    // then filed under that pid.
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN, ret: %d", "xhash_insert", -1);
    node_make_free(node);
    return -1;
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "insert info %d suc\n", info->pid);
  return 0;
}

int32_t process_table_remove(int32_t pid) {
  return xhash_delete(g_process_context.process_info_hash, &pid, sizeof(pid));
}

void process_table_walk(void (*visit)(int32_t filed_under, const process_node* node, void* arg), void* arg) {
  walk_visit w{visit, arg};
  xhash_walk(g_process_context.process_info_hash, &w, visit_entry);
}

void process_table_walk_nodes(void (*visit)(const process_node* node, void* arg), void* arg) {
  struct link* head = &g_process_context.node_list;
  for (struct link* it = head->next; it != head; it = it->next) visit(list_entry(it, process_node, link), arg);
}

bool process_table_copy_cmdline(int32_t pid, char* out, size_t size) {
  const process_node* node = process_table_find(pid);
  if (node == nullptr) return false;
  text_copy_whole(out, size, node->cmdline);
  return true;
}

bool process_table_mark_seen(int32_t pid, process_info* out) {
  process_node* node = process_table_find(pid);
  if (node == nullptr) return false;
  node->update_time = get_uptime_sec();
  proc_node_to_info(node, out);
  return true;
}

void process_table_view_entries(void (*visit)(int32_t filed_under, const process_entry_view& entry, void* arg),
                                void* arg) {
  entry_view_visit v{visit, arg};
  process_table_walk(view_entry, &v);
}

void process_table_view_nodes(void (*visit)(const process_entry_view& entry, void* arg), void* arg) {
  node_view_visit v{visit, arg};
  process_table_walk_nodes(view_node, &v);
}

// The run-status dump's figure, read without proc_mutex on purpose (it may be stale).
uint32_t process_table_count() NO_THREAD_SAFETY_ANALYSIS {
  xhash_t* table = g_process_context.process_info_hash;
  return table != nullptr ? xhash_count(table) : 0;
}

int32_t adpt_cpy(char** text, const char* source, uint32_t have, uint32_t need) {
  if (text == nullptr || source == nullptr || need == 0) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  if (*text != nullptr && have >= need) {
    std::memcpy(*text, source, need - 1);
    (*text)[need - 1] = '\0';
    return 0;
  }
  char* buffer = static_cast<char*>(cp_malloc(need));
  if (buffer == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN", "malloc");
    return -1;
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s success.", "malloc");
  std::free(*text);
  *text = buffer;
  std::memcpy(buffer, source, need - 1);
  buffer[need - 1] = '\0';
  return 0;
}

void proc_node_to_info(const process_node* node, process_info* info) {
  if (node == nullptr || info == nullptr) return;
  info->pid = node->pid;
  info->ppid = node->ppid;
  info->guid = node->guid;
  info->ppid_flag = node->ppid_flag;
  info->update_time = node->update_time;

  // The texts go into messages as they are: a node text that does not fit
  // its field keeps whole characters.
  text_copy_whole(info->path, sizeof(info->path), node->path);
  text_copy_whole(info->cur_path, sizeof(info->cur_path), node->cur_path);
  text_copy_whole(info->cmdline, sizeof(info->cmdline), node->cmdline);
  text_copy_whole(info->user_name, sizeof(info->user_name), node->user_name);
  text_copy_whole(info->app_type, sizeof(info->app_type), node->app_type);

  info->login_id = node->login_id;
  info->login_type = node->login_type;
  std::memcpy(info->md5, node->md5, sizeof(info->md5));
  info->md5[sizeof(info->md5) - 1] = '\0';
  proc_info_dump(info);
}
