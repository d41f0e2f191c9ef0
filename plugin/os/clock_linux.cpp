// Sleeping and the wall clock on Linux. Product library only; unit tests
// link a stand-in.
#include <time.h>

#include <cerrno>

#include "os/md5_fs.h"
#include "os/os.h"

void os_sleep_msec(uint32_t ms) {
  struct timespec left{};
  left.tv_sec = static_cast<time_t>(ms / 1000u);
  left.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int64_t md5_fs_now_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
