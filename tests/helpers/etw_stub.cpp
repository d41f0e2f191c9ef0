// A stand-in of the ETW library for the subscription tests: etw_set_cb gives
// the number in ETW_STUB_RESULT (0 when unset) and records its arguments.
#include <cstdlib>

#include "plugins/etw.h"

extern "C" {
KIV_EXPORT uint32_t etw_stub_calls = 0;
KIV_EXPORT uint32_t etw_stub_flags = 0;
KIV_EXPORT etw_proc_cb etw_stub_callback = nullptr;
}

extern "C" MUR_ETW_API int32_t etw_set_cb(uint32_t flags, etw_proc_cb callback) {
  ++etw_stub_calls;
  etw_stub_flags = flags;
  etw_stub_callback = callback;
  const char* result = std::getenv("ETW_STUB_RESULT");
  return result != nullptr ? static_cast<int32_t>(std::atoi(result)) : 0;
}
