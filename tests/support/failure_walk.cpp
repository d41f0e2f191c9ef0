#include "failure_walk.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "core/alloc.h"
#include "core/context.h"
#include "core/list.h"
#include "kivbase.h"
#include "process/process_table.h"

namespace kivtest {

bool context_locks_free(uint32_t wait_ms) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  std::thread([done] {
    process_context& ctx = g_process_context;
    bool ok = true;
    if (ctx.proc_mutex.made()) ok = th_mutex_lock(ctx.proc_mutex.native()) == 0 && th_mutex_unlock(ctx.proc_mutex.native()) == 0 && ok;
    if (ctx.md5_mutex.made()) ok = th_mutex_lock(ctx.md5_mutex.native()) == 0 && th_mutex_unlock(ctx.md5_mutex.native()) == 0 && ok;
    if (ctx.fork_rwlock.made()) {
      ok = th_rwlock_wrlock(ctx.fork_rwlock.native()) == 0 && th_rwlock_wrunlock(ctx.fork_rwlock.native()) == 0 && ok;
    }
    done->set_value(ok);
  }).detach();
  if (result.wait_for(std::chrono::milliseconds(wait_ms)) != std::future_status::ready) return false;
  return result.get();
}

namespace {
struct node_walk {
  uint32_t nodes = 0;
  uint32_t in_use = 0;
  bool free_after_used = false;
  bool misfiled = false;
};

// Test thread only, with no plug-in thread running: no lock is needed.
void visit_node(const process_node* node, void* arg) {
  auto* w = static_cast<node_walk*>(arg);
  ++w->nodes;
  if (node->pid == 0) {
    if (w->in_use > 0) w->free_after_used = true;
    return;
  }
  ++w->in_use;
  if (process_table_find(node->pid) != node) w->misfiled = true;
}
}  // namespace

std::string context_invariants_broken() NO_THREAD_SAFETY_ANALYSIS {
  process_context& ctx = g_process_context;
  if (ctx.process_info_hash == nullptr) return "";
  node_walk w;
  process_table_walk_nodes(visit_node, &w);
  const uint32_t filed = process_table_count();
  std::string broken;
  if (w.nodes > ctx.process_hash_size) broken += "more nodes than process_hash_size; ";
  if (w.free_after_used) broken += "a free node after a node in use; ";
  if (w.misfiled) broken += "a node in use that the table does not file under its pid; ";
  if (filed != w.in_use) {
    broken += "table holds " + std::to_string(filed) + " entries for " + std::to_string(w.in_use) + " nodes in use; ";
  }
  if (ctx.md5_hash != nullptr && xhash_count(ctx.md5_hash) > ctx.md5_hash_size) broken += "MD5 cache too big; ";
  if (ctx.events_hash != nullptr && xhash_count(ctx.events_hash) > ctx.redo_hash_size) broken += "redo window too big; ";
  if (ctx.fork_hash != nullptr && xhash_count(ctx.fork_hash) > ctx.fork_hash_max) broken += "parent relations too many; ";
  return broken;
}

std::vector<std::string> trouble_lines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const LogCapture::Entry& e : log.entries()) {
    if (e.level <= 1 || e.message.find("fail") != std::string::npos || e.message.find("N/A") != std::string::npos) {
      out.push_back(e.message);
    }
  }
  return out;
}

std::vector<std::string> lines_beyond(std::vector<std::string> lines, const std::vector<std::string>& usual) {
  for (const std::string& line : usual) {
    if (auto it = std::find(lines.begin(), lines.end(), line); it != lines.end()) lines.erase(it);
  }
  return lines;
}

JsonThroughAllocHelper::JsonThroughAllocHelper() {
  cJSON_Hooks hooks{cp_malloc, std::free};
  cJSON_InitHooks(&hooks);
}

JsonThroughAllocHelper::~JsonThroughAllocHelper() { cJSON_InitHooks(nullptr); }

}  // namespace kivtest
