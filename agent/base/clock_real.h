// The real OS clock, beneath the product's get_uptime_*/kiv_sleep_msec
// (clock.cpp) and the test clock (testing/clock_fake.cpp), which passes
// through to it until a test takes over. Stateless; any thread.
#pragma once

#include <cstdint>

namespace kivbase {

// Milliseconds since system start, monotonic, counting suspended time.
uint64_t real_uptime_msec();
void real_sleep_msec(uint32_t ms);

}  // namespace kivbase
