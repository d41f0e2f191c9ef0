// Plug-in entry, worker thread and main loop.
//
// mur_cap_process_init runs on the agent's thread and starts the worker
// thread; everything else here runs on the worker thread, except
// ipc_recv_handler (the IPC library's thread), which only reads counters.
#pragma once

#include <cstdint>

#include "plugins/module_switch.h"

struct process_context;

void* cap_work_thread_func(void* context);
[[noreturn]] void cap_main_loop(process_context* context);
int32_t ipc_recv_handler(void* request, void* message, uint32_t sequence);
const ms_conf* get_ms_conf();
