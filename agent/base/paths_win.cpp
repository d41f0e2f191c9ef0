// Path style and the executable's directory on Windows.
#include <windows.h>

#include <string>

#include "sys.h"

namespace kivbase::sys {

char separator() { return '\\'; }
bool windows_paths() { return true; }

std::string executable_dir() {
  std::string buf(MAX_PATH, '\0');
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
  size_t sep = buf.find_last_of("\\/");
  if (sep == std::string::npos) return {};
  if (sep == 2 && buf[1] == ':') return buf.substr(0, 3);  // keep the root of "C:\x.exe"
  return buf.substr(0, sep);
}

}  // namespace kivbase::sys
