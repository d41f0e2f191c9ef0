#include <sys/utime.h>

#include "md5_test_os.h"

namespace md5test {

bool set_mtime(const std::string& path, int64_t seconds) {
  struct __utimbuf64 times{};
  times.actime = static_cast<__time64_t>(seconds);
  times.modtime = static_cast<__time64_t>(seconds);
  return ::_utime64(path.c_str(), &times) == 0;
}

}  // namespace md5test
