// IPC commands and diagnostic dumps. Called on the IPC library's thread,
// concurrently with the worker thread and other plug-ins' calls.
#pragma once

#include <cstdint>

// The answer, with status 1, to a request whose dump or status text was cut
// short by the C++ library (out of memory): the asker is not left to take
// an older text for this one.
inline constexpr char kDumpFailedReply[] = "dump fail";

int32_t ipc_msg_handler(void* request, void* message, uint32_t sequence, uint32_t command);
void dump_run_status();
