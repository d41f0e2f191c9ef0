// IPC commands and diagnostic dumps. Called on the IPC library's thread,
// concurrently with the worker thread and other plug-ins' calls.
#pragma once

#include <cstdint>

int32_t ipc_msg_handler(void* request, void* message, uint32_t sequence, uint32_t command);
void dump_run_status();
