// The product's clock: the real one. Test builds link testing/clock_fake.cpp
// in its place.
#include "clock_real.h"
#include "kivbase.h"

KIV_EXTERN_C uint32_t get_uptime_msec(void) { return static_cast<uint32_t>(kivbase::real_uptime_msec()); }

KIV_EXTERN_C uint32_t get_uptime_sec(void) { return static_cast<uint32_t>(kivbase::real_uptime_msec() / 1000u); }

KIV_EXTERN_C void kiv_sleep_msec(uint32_t ms) { kivbase::real_sleep_msec(ms); }
