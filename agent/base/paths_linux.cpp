// Path style and the executable's directory on Linux.
#include <unistd.h>

#include <string>

#include "sys.h"

namespace kivbase::sys {

// Reads the executable's location from a /proc link and cuts it down to its directory.
char separator() { return '/'; }
bool windows_paths() { return false; }

std::string executable_dir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink truncates silently, so a completely filled buffer counts as a failure, not a path.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : buf.substr(0, slash);
}

}  // namespace kivbase::sys
