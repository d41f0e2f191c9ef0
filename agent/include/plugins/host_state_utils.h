// mur_host_state.3: the agent's host-state plug-in.
//
// get_log_ctm_header_util fills the sender header of an outgoing message.
// The three text pointers belong to the host-state plug-in and stay valid for
// the life of the process.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../kiv_api.h"

#if defined(MUR_HOST_STATE_BUILD)
#define MUR_HOST_STATE_API KIV_EXPORT
#else
#define MUR_HOST_STATE_API
#endif

typedef struct log_ctm_header {
  uint64_t seq_id;          // counts from 1 per run
  char time[32];            // local time "YYYY-MM-DD HH:MM:SS", terminated
  const char* host_uuid;
  const char* host_ip;      // first non-loopback IPv4 address
  const char* ip_list;      // all of them, comma-separated
  uint8_t reserved[8];
  uint64_t timestamp;       // milliseconds since 1970
} log_ctm_header;

#ifdef __cplusplus
static_assert(offsetof(log_ctm_header, seq_id) == 0, "seq_id offset");
static_assert(offsetof(log_ctm_header, time) == 8, "time offset");
static_assert(offsetof(log_ctm_header, host_uuid) == 40, "host_uuid offset");
static_assert(offsetof(log_ctm_header, host_ip) == 48, "host_ip offset");
static_assert(offsetof(log_ctm_header, ip_list) == 56, "ip_list offset");
static_assert(offsetof(log_ctm_header, timestamp) == 72, "timestamp offset");
static_assert(sizeof(log_ctm_header) == 80, "log_ctm_header size");
#endif

KIV_BEGIN_DECLS
typedef int32_t (*get_log_ctm_header_util_fn)(log_ctm_header* header);
MUR_HOST_STATE_API int32_t get_log_ctm_header_util(log_ctm_header* header);
KIV_END_DECLS
