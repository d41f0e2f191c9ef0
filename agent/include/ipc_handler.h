// libipc_handler: serves a module's IPC endpoint.
//
// reg_ipc_handler serves `ops` on a local endpoint named `name` (Linux: the
// Unix socket "@/../var/run/<name>.sock", mode 0600; Windows: the named pipe
// \\.\pipe\<name>, limited to the current user and SYSTEM). One request per
// connection; up to 32 connections are served at once, each on a thread of
// its own (beyond that a connection is answered "1 busy" and closed), and
// the callbacks are called one at a time:
//   "status\n"  -> ops->on_recv(request, message, sequence)
//   "status <tag>\n" (tag: 1 to 32 letters, digits, '_', '-') -> the same
//   "cmd <n>\n" -> ops->on_msg(request, message, sequence, n)
// The callbacks answer with kiv_ipc_response (libkivipc), on the thread that
// called them.
#pragma once

#include <stdint.h>

#include "kiv_api.h"

#if defined(IPC_HANDLER_BUILD)
#define IPC_HANDLER_API KIV_EXPORT
#else
#define IPC_HANDLER_API
#endif

KIV_BEGIN_DECLS

typedef int32_t (*ipc_status_change_fn)(void* request, void* message, uint32_t sequence, uint32_t status);
typedef int32_t (*ipc_recv_fn)(void* request, void* message, uint32_t sequence);
typedef int32_t (*ipc_msg_fn)(void* request, void* message, uint32_t sequence, uint32_t command);

// Four pointer-sized entries, in this order. Handed over by address; it must
// stay in place while the module is loaded.
typedef struct ipc_handler_ops {
  ipc_status_change_fn on_status_change;
  ipc_recv_fn on_recv;
  ipc_msg_fn on_msg;
  void* on_other;
} ipc_handler_ops;

#ifdef __cplusplus
static_assert(sizeof(ipc_handler_ops) == 4 * sizeof(void*), "four pointer-sized entries");
#endif

// 0 once the endpoint is served; non-zero otherwise.
IPC_HANDLER_API int32_t reg_ipc_handler(const char* name, ipc_handler_ops* ops);
// The default status-change handler: acknowledges and does nothing else.
IPC_HANDLER_API int32_t handle_kiv_status_change_default(void* request, void* message, uint32_t sequence,
                                                         uint32_t status);
// Writes the formatted text atomically to "@/../var/run/<module>.status" and
// to the log. The file is private to this user (0600 on Linux); no link in
// its place or at a temporary name is followed. Called while a status
// request with a tag is handled (on its thread), the file ends with one more
// line, "request: <tag>", so a reader knows which request it answers. The
// length of the formatted text once the file is written, or -1.
IPC_HANDLER_API int32_t status_output(const char* module, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

KIV_END_DECLS
