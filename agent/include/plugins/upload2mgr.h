// mur_upload2mgr.2: the agent's upload plug-in.
//
// _upload2mgr(0, text, length, 1) queues `length` bytes of `text` for the
// management server. The text is copied before the call returns. A negative
// result is a failure.
#pragma once

#include <stdint.h>

#include "../kiv_api.h"

#if defined(MUR_UPLOAD2MGR_BUILD)
#define MUR_UPLOAD2MGR_API KIV_EXPORT
#else
#define MUR_UPLOAD2MGR_API
#endif

KIV_BEGIN_DECLS
typedef int32_t (*upload2mgr_fn)(int32_t kind, const char* text, uint32_t length, int32_t flag);
MUR_UPLOAD2MGR_API int32_t _upload2mgr(int32_t kind, const char* text, uint32_t length, int32_t flag);
KIV_END_DECLS
