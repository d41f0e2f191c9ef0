#include "process/lookup.h"

#include "core/context.h"
#include "core/guard.h"
#include "core/lock.h"
#include "core/log.h"
#include "process/system_read.h"
#include "process/process_table.h"

namespace {

// Reads `pid` from the system into an emptied record; pid 4 is made, not
// read. 0 / -1.
int32_t read_from_system(int32_t pid, process_info* record, record_image* image = nullptr) {
  proc_info_reset(record);
  record->pid = pid;
  if (pid == 4) {
    proc_info_make_system(record);
    return 0;
  }
  return system_read_process(pid, record, image);
}

}  // namespace

int32_t proc_info_read_system(int32_t pid, process_info* record, bool* keep) {
  record_image image{};
  if (read_from_system(pid, record, &image) != 0) return -1;
  if (keep != nullptr) *keep = !image.parent_unknown;
  system_image_md5(record, image, nullptr);
  record->guid = proc_guid(record->pid, record->ppid);
  return 0;
}

namespace {

// The miss of proc_info_query: reads `pid` from the system, stores it
// (unless its parent could not be read) and hands it out.
int32_t query_from_system(int32_t pid, process_info* out) EXCLUDES(g_process_context.md5_mutex) {
  // Reading the process and hashing its image are the slow part: no lock.
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "query from table failed, start get info");
  process_info record;
  bool keep = false;
  if (proc_info_read_system(pid, &record, &keep) != 0) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "get process info failed");
    return -1;
  }

  if (keep) {
    cp_mutex_lock guard(g_process_context.proc_mutex,
                        LOCK_FAILURE_LINE(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "mutex lock failed"));
    if (!guard.held()) return -1;
    {
      cp_exclusive_lock readers_out(g_process_context.proc_read_lock);
      process_table_insert(&record);
    }
    if (guard.unlock(LOCK_FAILURE_LINE(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "mutex unlock failed")) != 0) return -1;
  }

  *out = record;
  proc_info_dump(out);
  return 0;
}

}  // namespace

int32_t proc_info_query(int32_t pid, process_info* out) {
  if (out == nullptr || !context_ready()) return -1;

  bool found = false;
  {
    // The shared side, not proc_mutex: lookups on many threads search and
    // copy at once, and every change of the table waits for them (and
    // they for it) as it waited for proc_mutex.
    cp_shared_lock guard(g_process_context.proc_read_lock);
    const process_node* node = process_table_find(pid);
    found = node != nullptr;
    if (found) proc_node_to_info(node, out);
  }
  if (found) return 0;
  return query_from_system(pid, out);
}

int32_t proc_info_query_run(process_info* const* outs, int32_t count, int32_t* results) {
  int32_t done = 0;
  while (done < count) {
    if (!context_ready()) {
      results[done++] = -1;
      continue;
    }
    // The records the table knows, from here to the first it does not, under
    // one hold of the shared side: as many lookups one after another, with
    // no change of the table between them.
    int32_t served = 0;
    {
      cp_shared_lock guard(g_process_context.proc_read_lock);
      while (done + served < count) {
        const process_node* node = process_table_find(outs[done + served]->pid);
        if (node == nullptr) break;
        proc_node_to_info(node, outs[done + served]);
        results[done + served] = 0;
        ++served;
      }
    }
    done += served;
    if (done < count) {
      results[done] = query_from_system(outs[done]->pid, outs[done]);
      ++done;
    }
  }
  return 0;
}

static int32_t get_process_info(int32_t pid, process_info* info) {
  if (info == nullptr) return -1;
  int32_t result = read_from_system(pid, info);
  info->guid = proc_guid(info->pid, info->ppid);
  return result;
}

int32_t _get_process_info(int32_t pid, process_info* info) {
  return guarded("_get_process_info", -1, [=] { return get_process_info(pid, info); });
}
