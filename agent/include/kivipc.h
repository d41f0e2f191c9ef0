// libkivipc: answers an IPC request.
#pragma once

#include <stdint.h>

#include "kiv_api.h"

#if defined(KIVIPC_BUILD)
#define KIVIPC_API KIV_EXPORT
#else
#define KIVIPC_API
#endif

KIV_BEGIN_DECLS

// Sends "<status> <text>\n" (text cut to len bytes) back on the connection
// behind `request`. 0 on success, -1 on bad arguments or a failed write.
// `message` and `sequence` are the values the handler was called with.
KIVIPC_API int32_t kiv_ipc_response(void* request, void* message, uint32_t sequence, int32_t status,
                                    const char* text, uint32_t len);

KIV_END_DECLS
