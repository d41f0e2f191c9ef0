// Answers a request taken by libipc_handler: formats the reply line and
// writes it through the request's own send function. Runs on the thread that
// called the handler.
#include <string.h>

#include <string>

#include "ipc_request.h"
#include "kivbase.h"
#include "kivipc.h"

KIV_BEGIN_DECLS

KIVIPC_API int32_t kiv_ipc_response(void* request, void* message, uint32_t sequence, int32_t status,
                                    const char* text, uint32_t len) {
  (void)message;
  (void)sequence;
  auto* req = static_cast<kiv_ipc_request*>(request);
  if (req == nullptr || req->magic != KIV_IPC_REQUEST_MAGIC || req->send == nullptr ||
      (text == nullptr && len != 0)) {
    error_output(1, "kivipc", __LINE__, "kiv_ipc_response: bad arguments\n");
    return -1;
  }
  try {
    // Never past the text's terminator, whatever len says; the reply is one
    // line, so line breaks inside the text become spaces.
    const size_t n = text == nullptr ? 0 : strnlen(text, len);
    std::string line = std::to_string(status);
    line += ' ';
    line.append(text == nullptr ? "" : text, n);
    for (size_t i = line.size() - n; i < line.size(); ++i) {
      if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    }
    line += '\n';
    const int32_t rc = req->send(req, line.data(), static_cast<uint32_t>(line.size()));
    if (rc != 0) return -1;
    ++req->replies;
    return 0;
  } catch (...) {
    return -1;
  }
}

KIV_END_DECLS
