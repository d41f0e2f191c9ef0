// The request record shared by libipc_handler (which makes one per
// connection) and libkivipc (which answers through it).
//
// A record lives on the connection thread's stack for the length of one
// handler call; the handler answers on that same thread. `send` writes the
// whole reply line on the connection; `replies` counts the answers sent, so
// the endpoint can answer a request its handler left unanswered.
#pragma once

#include <stdint.h>

#define KIV_IPC_REQUEST_MAGIC 0x4b495052u  // "KIPR"

typedef struct kiv_ipc_request kiv_ipc_request;
typedef int32_t (*kiv_ipc_send_fn)(kiv_ipc_request* request, const char* data, uint32_t len);

struct kiv_ipc_request {
  uint32_t magic;
  uint32_t replies;
  kiv_ipc_send_fn send;
  void* connection;  // the endpoint's own connection record
};
