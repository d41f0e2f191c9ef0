/*
 * Puts the global g_process_context into one of two known states for a test. blank_context takes
 * it back to null tables, locks and list heads with readiness cleared, while fresh_context makes
 * new tables and locks and ends by marking the context ready. Both first pass the old blocks to
 * abandon_previous, which frees nothing, and then overwrite the pointers. Neither takes a lock, so
 * no plug-in thread may be running.
 */
#include "plugin_fixture.h"

#include <cstdlib>

#include "core/context.h"
#include "core/context_testing.h"
#include "core/list.h"
#include "core/log.h"
#include "core/log_testing.h"
#include "intake/consumer_testing.h"
#include "startup/resources.h"
#include "kivbase.h"
#include "md5/md5_db.h"
#include "pipeline/stage.h"
#include "process/process_table.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
// Tells the leak checker to skip the block; without the sanitizer the macro only evaluates its
// argument.
#define KIVTEST_LSAN_IGNORE(p) __lsan_ignore_object(p)
#else
#define KIVTEST_LSAN_IGNORE(p) static_cast<void>(p)
#endif

namespace kivtest {

namespace {

// The replaced tables, locks and nodes stay allocated (a test may still
// hold one of them); they are kept out of the leak report on purpose.
void abandon_previous(process_context& ctx) {
  // These pointers are read from the context, so this has to run before the caller overwrites
  // them. A null one was never made or has been blanked.
  const void* blocks[] = {ctx.md5_hash,   ctx.process_info_hash, ctx.events_hash,          ctx.fork_hash,
                          ctx.black_list, ctx.white_list,        ctx.proc_mutex.native(), ctx.md5_mutex.native(),
                          ctx.fork_rwlock.native()};
  for (const void* block : blocks) {
    if (block != nullptr) KIVTEST_LSAN_IGNORE(block);
  }
  struct link* head = &ctx.node_list;
  if (head->next == nullptr) return;  // never made a list
  for (struct link* l = head->next; l != head; l = l->next) KIVTEST_LSAN_IGNORE(list_entry(l, process_node, link));
}

}  // namespace

namespace {
// Each entry is unlinked before it is freed, so the head stays a valid list throughout. The
// entries must come from malloc and belong to the list, since std::free releases them.
void free_names(struct link* head) {
  if (head->next == nullptr) return;
  while (!list_empty(head)) {
    struct link* first = head->next;
    list_del(first);
    std::free(list_entry(first, filter_list, link));
  }
}
}  // namespace

// Test thread only, with no plug-in thread running: no lock is needed.
void blank_context() NO_THREAD_SAFETY_ANALYSIS {
  process_context& ctx = g_process_context;
  abandon_previous(ctx);
  proc_ring_test_destroy();
  md5_db_destroy(&ctx.md5_db);
  // The exchange detaches the whole chain at once, and next is saved before its stage is freed.
  for (stream_pipe* stage = ctx.proc_entry.exchange(nullptr); stage != nullptr;) {
    stream_pipe* next = stage->next;
    std::free(stage);
    stage = next;
  }
  free_names(&ctx.vip_list);
  free_names(&ctx.cmdline_list);
  // A null next is what free_names and abandon_previous take for a list never made, so a later
  // call returns early on these heads instead of walking them.
  ctx.vip_list = {nullptr, nullptr};
  ctx.cmdline_list = {nullptr, nullptr};
  ctx.node_list = {nullptr, nullptr};
  for (xhash_t** table : {&ctx.md5_hash, &ctx.process_info_hash, &ctx.events_hash, &ctx.fork_hash, &ctx.black_list,
                          &ctx.white_list}) {
    *table = nullptr;
  }
  ctx.proc_mutex.native() = nullptr;
  ctx.md5_mutex.native() = nullptr;
  ctx.fork_rwlock.native() = nullptr;
  ctx.process_hash_size = ctx.md5_hash_size = ctx.md5_db_max = ctx.redo_hash_size = ctx.fork_hash_max = 0;
  ctx.throttle_iterations = 0;
  ctx.proc_ready.store(0);
  context_reset_counters(&ctx);
  context_ready_reset_for_test();
  log_limits_reset_for_test();
}

void fresh_context(uint32_t process_hash_size, uint32_t md5_hash_size, uint32_t redo_hash_size) {
  process_context& ctx = g_process_context;
  abandon_previous(ctx);
  ctx.md5_hash = xhash_create(free, nullptr);
  process_table_create(&ctx, xhash_create2);
  ctx.events_hash = xhash_create(nullptr, nullptr);
  ctx.fork_hash = xhash_create2(free, pid_hash, pid_equal, nullptr);
  ctx.black_list = xhash_create(nullptr, nullptr);
  ctx.white_list = xhash_create(nullptr, nullptr);
  ctx.md5_db = nullptr;
  th_mutex_init(&ctx.proc_mutex.native());
  th_mutex_init(&ctx.md5_mutex.native());
  th_rwlock_init(&ctx.fork_rwlock.native());
  list_init(&ctx.vip_list);
  list_init(&ctx.cmdline_list);
  ctx.fork_hash_max = 262143;
  ctx.process_hash_size = process_hash_size;
  ctx.md5_hash_size = md5_hash_size;
  ctx.redo_hash_size = redo_hash_size;
  context_reset_counters(&ctx);
  log_limits_reset_for_test();
  // Readiness is set last: code that checks it must find the tables, locks and counters already in
  // place.
  ctx.proc_ready.store(1);
  context_mark_ready();
}

}  // namespace kivtest
