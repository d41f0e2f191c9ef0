#include "core/context.h"
#include "diag/ipc_commands.h"
#include "ipc_handler.h"
#include "kivbase.h"
#include "md5/md5_db.h"

namespace {
// A table initialize_resource never made holds nothing.
int32_t entry_count(xhash_t* table) { return table != nullptr ? static_cast<int32_t>(xhash_count(table)) : 0; }
// A snapshot for the status text, read without md5_mutex on purpose like every count here.
xhash_t* md5_table_unlocked(const process_context& ctx) NO_THREAD_SAFETY_ANALYSIS { return ctx.md5_hash; }
}  // namespace

void dump_run_status() {
  process_context& ctx = g_process_context;
  // The table handles are written by start-up on the worker thread; before
  // it has made them there is nothing to count.
  bool ready = context_ready();
  int32_t proc_used = ready ? entry_count(ctx.process_info_hash) : 0;
  int32_t md5_used = ready ? entry_count(md5_table_unlocked(ctx)) : 0;
  int32_t redo_used = ready ? entry_count(ctx.events_hash) : 0;
  // The status text is the agent's to keep; its result changes nothing here.
  status_output("cap_process",
                "====dump_run_status\nexec_event: %u\nexec_upload: %u\nexec_upload_err: %u\ncmd_miss: %u\n"
                "exe_miss: %u\nstatus_miss: %u\nblack_list_events: %u\nwhite_list_events: %u\n"
                "vip_list_events: %u\nself_events:%u\nredo_events: %u\nredo hash used: %d\nmd5 hash used: %d\n"
                "proc hash used: %d\nmd5_raw_num: %d\nring_full_events: %u\n",
                ctx.exec_event.get(), ctx.exec_upload.get(), ctx.exec_upload_err.get(), ctx.cmd_miss.get(),
                ctx.exe_miss.get(), ctx.status_miss.get(), ctx.black_list_events.get(),
                ctx.white_list_events.get(), ctx.vip_list_events.get(), ctx.self_events.get(),
                ctx.redo_events.get(), redo_used, md5_used, proc_used, md5_raw_num.load(std::memory_order_relaxed),
                ctx.ring_full_events.get());
}
