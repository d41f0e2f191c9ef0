#include <string>

#include "core/context.h"
#include "diag/ipc_commands.h"
#include "ipc_handler.h"
#include "kivbase.h"
#include "md5/md5.h"
#include "process/processes.h"

namespace {
// A table initialize_resource never made holds nothing.
int32_t entry_count(xhash_t* table) { return table != nullptr ? static_cast<int32_t>(xhash_count(table)) : 0; }

template <typename T>
void add_line(std::string& text, const char* label, T value) {
  text += label;
  text += std::to_string(value);
  text += '\n';
}

// A snapshot for the status text, read without md5_mutex on purpose like every count here.
xhash_t* md5_table_unlocked(const process_context& ctx) NO_THREAD_SAFETY_ANALYSIS { return ctx.md5_hash; }
}  // namespace

void dump_run_status() {
  process_context& ctx = g_process_context;
  // The table handles are written by start-up on the worker thread; before
  // it has made them there is nothing to count.
  bool ready = context_ready();
  std::string text = "====dump_run_status\n";
#define CAP_DUMP_COUNTER(member, label) add_line(text, label, ctx.member.get());
#define CAP_DUMP_TABLES()                                                                  \
  add_line(text, "redo hash used: ", ready ? entry_count(ctx.events_hash) : 0);            \
  add_line(text, "md5 hash used: ", ready ? entry_count(md5_table_unlocked(ctx)) : 0);                \
  add_line(text, "proc hash used: ", ready ? static_cast<int32_t>(process_table_count()) : 0);      \
  add_line(text, "md5_raw_num: ", md5_raw_num.load(std::memory_order_relaxed));
  CAP_RUN_COUNTERS(CAP_DUMP_COUNTER, CAP_DUMP_TABLES)
#undef CAP_DUMP_COUNTER
#undef CAP_DUMP_TABLES
  // The status text is the agent's to keep; its result changes nothing here.
  status_output("cap_process", "%s", text.c_str());
}
