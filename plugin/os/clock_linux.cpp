// Sleeping on Linux. Product library only; unit tests link a stand-in.
#include <time.h>

#include <cerrno>

#include "os/os.h"

void os_sleep_msec(uint32_t ms) {
  struct timespec left{};
  left.tv_sec = static_cast<time_t>(ms / 1000u);
  left.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
