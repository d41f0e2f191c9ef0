// A stand-in for the plug-in that starts nothing: lets a test run caphost
// itself (its spool follower, its stop handling) without a capture running.
#include <stdint.h>

#include "kiv_api.h"

KIV_EXTERN_C KIV_EXPORT int32_t mur_cap_process_init(void) { return 0; }
