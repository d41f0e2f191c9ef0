// mur_etw.2: the agent's ETW plug-in (process-creation events).
//
// etw_set_cb(128, cb) registers cb as the process-event callback; it gives 0
// or more once the callback is registered. cb is then called from one thread
// of the ETW plug-in, one call at a time; each record is valid only during
// its call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../kiv_api.h"

#if defined(MUR_ETW_BUILD)
#define MUR_ETW_API KIV_EXPORT
#else
#define MUR_ETW_API
#endif

typedef struct etw_record {
  uint32_t kind;                  // 0: process creation; others are ignored by the plug-in
  uint32_t pid;
  uint32_t ppid;
  uint32_t session_id;            // terminal-services session id
  const char* image_name;         // terminated narrow text
  const uint16_t* command_line;   // terminated UTF-16 text (16-bit units on every target)
} etw_record;

#ifdef __cplusplus
static_assert(offsetof(etw_record, kind) == 0, "kind offset");
static_assert(offsetof(etw_record, pid) == 4, "pid offset");
static_assert(offsetof(etw_record, ppid) == 8, "ppid offset");
static_assert(offsetof(etw_record, session_id) == 12, "session_id offset");
static_assert(offsetof(etw_record, image_name) == 16, "image_name offset");
static_assert(offsetof(etw_record, command_line) == 24, "command_line offset");
static_assert(sizeof(etw_record) == 32, "etw_record size");
#endif

#define ETW_FLAG_PROCESS 128u

KIV_BEGIN_DECLS
typedef int32_t (*etw_proc_cb)(void* arg, const etw_record* record);
typedef int32_t (*etw_set_cb_fn)(uint32_t flags, etw_proc_cb callback);
MUR_ETW_API int32_t etw_set_cb(uint32_t flags, etw_proc_cb callback);

// Of the development stand-in only, for the host that loads the plug-in: `cb`
// is called with `arg` each time etw_set_cb succeeds, on the caller's
// thread, after the source runs. Set before the plug-in subscribes; null
// stops the calls.
typedef void (*etw_stub_subscribed_cb)(void* arg);
typedef void (*etw_stub_on_subscribed_fn)(etw_stub_subscribed_cb cb, void* arg);
MUR_ETW_API void etw_stub_on_subscribed(etw_stub_subscribed_cb cb, void* arg);
KIV_END_DECLS
