/*
 * Holds the process context and publishes its readiness: the release store pairs with the acquire
 * load, so a thread that reads true also sees the earlier set-up.
 */
#include "core/context.h"

#include "core/context_internal.h"

process_context g_process_context;

std::atomic<bool> g_context_ready{false};

bool context_ready() { return g_context_ready.load(std::memory_order_acquire); }

void context_mark_ready() { g_context_ready.store(true, std::memory_order_release); }

void context_reset_counters(process_context* ctx) {
#define CAP_RESET(member, label) ctx->member.reset();
#define CAP_NO_RESET()
  CAP_RUN_COUNTERS(CAP_RESET, CAP_NO_RESET)
#undef CAP_RESET
#undef CAP_NO_RESET
}
