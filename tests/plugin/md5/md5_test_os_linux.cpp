#include <fcntl.h>
#include <sys/stat.h>

#include "md5_test_os.h"

namespace md5test {

bool set_mtime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_sec = static_cast<time_t>(seconds);
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace md5test
