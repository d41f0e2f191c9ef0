// The plug-in's sleep in unit tests and benchmarks: the base library's test
// clock, so a test that set the clock sees the plug-in's sleeps move it
// instead of waiting. The product library sleeps through plugin/os.
#include "kivbase.h"
#include "os/os.h"

void os_sleep_msec(uint32_t ms) { kiv_sleep_msec(ms); }
