#include "diag/ipc_commands.h"

#include <cstring>

#include "core/context.h"
#include "core/guard.h"
#include "core/lock.h"
#include "core/log.h"
#include "kivbase.h"
#include "kivipc.h"
#include "md5/md5.h"
#include "os/os.h"
#include "pipeline/pipeline.h"
#include "process/processes.h"

namespace {

constexpr uint32_t kReplyLength = 9;  // "recv_succ", "error cmd" and "dump fail"
static_assert(sizeof(kDumpFailedReply) == kReplyLength + 1);
constexpr size_t kMd5PathCut = 15;

#define DIAG_LOG(...) CP_LOG(LOG_MILESTONE, SRC_CAP_PROCESS_IMPL, __VA_ARGS__)

// The visitors of the proc dump read the table's views, so under its proc_mutex.
void print_proc_node(int32_t filed_under, const process_entry_view& node) REQUIRES(g_process_context.proc_mutex) {
  // update_time holds uptime seconds, which fit the narrowest long.
  DIAG_LOG(
      "%d -> {\npid : %d\nppid : %d\nguid : %I64u\nppid_flag : %d\ncur_path : %s\npath : %s\nmd5 : %s\ncmdline : "
      "%s\nuser_name : %s\nupdate_time : %ld}\n",
      filed_under, node.pid, node.ppid, static_cast<unsigned long long>(node.guid), node.ppid_flag, node.cur_path,
      node.path, node.md5, node.cmdline, node.user_name, static_cast<long>(node.update_time));
}

void print_proc_entry(int32_t filed_under, const process_entry_view& node, void*)
    REQUIRES(g_process_context.proc_mutex) {
  print_proc_node(filed_under, node);
}

void print_proc_list_node(const process_entry_view& node, void*) REQUIRES(g_process_context.proc_mutex) {
  print_proc_node(node.pid, node);
}

// The visitor of the md5 dump reads the cache's views, so under its md5_mutex.
void print_md5_entry(const md5_entry_view& entry, void*) REQUIRES(g_process_context.md5_mutex) {
  // The key need not be terminated within keylen; a longer one is cut at a
  // whole character, as every text the plug-in writes.
  const char* text = entry.key;
  char path[kMd5PathCut + 1];
  size_t n = entry.keylen > kMd5PathCut ? os_text_whole_prefix(text, kMd5PathCut) : strnlen(text, entry.keylen);
  std::memcpy(path, text, n);
  path[n] = '\0';
  DIAG_LOG("%s -> {\nupdate_time : %u\nmd5_content : %s}\n", path, entry.last_use, entry.md5);
}

// A dump's lock lines; a plug-in still starting has no lock yet, which the
// dump reports as a lock that failed.
#define DUMP_LOCK_FAILED LOCK_FAILURE_LINE(LOG_MILESTONE, SRC_CAP_PROCESS_IMPL, "try lock failed.\n")
#define DUMP_UNLOCK_FAILED LOCK_FAILURE_LINE(LOG_MILESTONE, SRC_CAP_PROCESS_IMPL, "unlock failed.\n")

void dump_proc() EXCLUDES(g_process_context.proc_mutex, g_process_context.md5_mutex, g_process_context.fork_rwlock) {
  DIAG_LOG("==start print proc hash\n");
  bool walked = false;
  if (!context_ready()) {
    DUMP_LOCK_FAILED.write(-1);
  } else {
    cp_mutex_lock guard(g_process_context.proc_mutex, DUMP_LOCK_FAILED);
    if (guard.held()) {
      {
        // One hold across both walks, so the table and its node list agree.
        cp_shared_lock reading(g_process_context.proc_read_lock);
        process_table_view_entries(print_proc_entry, nullptr);
        DIAG_LOG("==start print proc node\n");
        process_table_view_nodes(print_proc_list_node, nullptr);
      }
      guard.unlock(DUMP_UNLOCK_FAILED);
      walked = true;
    }
  }
  if (!walked) DIAG_LOG("==start print proc node\n");
  DIAG_LOG("==end print proc hash\n");
}

void dump_md5() EXCLUDES(g_process_context.md5_mutex, g_process_context.fork_rwlock) {
  DIAG_LOG("==start print md5 hash\n");
  if (!context_ready()) {
    DUMP_LOCK_FAILED.write(-1);
  } else {
    cp_mutex_lock guard(g_process_context.md5_mutex, DUMP_LOCK_FAILED);
    if (guard.held()) {
      {
        cp_shared_lock reading(g_process_context.md5_read_lock);
        md5_cache_view_entries(print_md5_entry, nullptr);
      }
      guard.unlock(DUMP_UNLOCK_FAILED);
    }
  }
  DIAG_LOG("==end print md5 hash\n");
}

void dump_pipe() {
  DIAG_LOG("==start print pipe info\n");
  stream_pipe_print(g_process_context.proc_entry.load(std::memory_order_acquire));
}

void dump_vip() {
  struct link* head = &g_process_context.vip_list;
  DIAG_LOG("==start print vip list\n");
  // The list is built once at start-up; before that its head is still zero.
  if (head->next == nullptr || list_empty(head)) {
    DIAG_LOG("list is empty.\n");
  } else {
    for (struct link* it = head->next; it != head; it = it->next) {
      DIAG_LOG("%s\n", list_entry(it, filter_list, link)->name);
    }
  }
  DIAG_LOG("==end print vip list\n");
}

}  // namespace

int32_t ipc_msg_handler(void* request, void* message, uint32_t sequence, uint32_t command) {
  DIAG_LOG("recv ipc msg %d\n", static_cast<int32_t>(command));
  bool known = true;
  const bool done = guarded_call("ipc_msg_handler", [command, &known] {
    switch (command) {
      case 0: dump_proc(); break;
      case 1: dump_md5(); break;
      case 2: dump_pipe(); break;
      case 3: dump_vip(); break;
      case 4: break;
      default: known = false;
    }
  });
  if (!done) return kiv_ipc_response(request, message, sequence, 1, kDumpFailedReply, kReplyLength);
  if (!known) return kiv_ipc_response(request, message, sequence, 1, "error cmd", kReplyLength);
  return kiv_ipc_response(request, message, sequence, 0, "recv_succ", kReplyLength);
}
