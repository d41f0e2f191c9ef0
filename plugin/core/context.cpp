#include "core/context.h"

process_context g_process_context;

namespace {
std::atomic<bool> g_context_ready{false};
}

bool context_ready() { return g_context_ready.load(std::memory_order_acquire); }

void context_mark_ready() { g_context_ready.store(true, std::memory_order_release); }

void context_reset_counters(process_context* ctx) {
  run_counter* counters[] = {&ctx->exec_event,        &ctx->exec_upload,       &ctx->exec_upload_err,
                             &ctx->cmd_miss,          &ctx->exe_miss,          &ctx->status_miss,
                             &ctx->black_list_events, &ctx->white_list_events, &ctx->vip_list_events,
                             &ctx->self_events,       &ctx->redo_events,       &ctx->ring_full_events};
  for (run_counter* c : counters) c->reset();
}
