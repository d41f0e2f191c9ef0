// A library that loads but offers no etw_set_cb.
#include "kiv_api.h"

extern "C" KIV_EXPORT int etw_stub_nothing(void) { return 0; }
