// A small library for the dll_open tests: one exported function.
#include "kiv_api.h"

KIV_EXTERN_C KIV_EXPORT int kiv_testlib_answer(void) { return 42; }
