// The real clock on Linux: CLOCK_BOOTTIME keeps counting while suspended.
#include <errno.h>
#include <time.h>

#include "clock_real.h"

namespace kivbase {

uint64_t real_uptime_msec() {
  struct timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void real_sleep_msec(uint32_t ms) {
  struct timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace kivbase
