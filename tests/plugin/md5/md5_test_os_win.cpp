/*
 * Backs the helpers with the CRT and the ANSI forms of Win32 calls, so narrow paths are read in
 * the system's code page. The pipe of special_files exists only while its handle is open, that is
 * until the destructor runs.
 */
#include <windows.h>

#include <sys/utime.h>

#include "md5_test_os.h"

namespace md5test {

bool set_mtime(const std::string& path, int64_t seconds) {
  struct __utimbuf64 times{};
  times.actime = static_cast<__time64_t>(seconds);
  times.modtime = static_cast<__time64_t>(seconds);
  return ::_utime64(path.c_str(), &times) == 0;
}

special_files::special_files(const std::string& dir) {
  paths = {dir + "\\NUL", dir + "\\nul.txt", dir + "\\CON", dir + "\\com1", dir + "\\aux .log", "\\\\.\\NUL",
           "\\\\?\\GLOBALROOT\\Device\\Null", dir};
  // A pipe whose server waits for a client: opening it would connect.
  std::string pipe = "\\\\.\\pipe\\md5test." + std::to_string(GetCurrentProcessId());
  // The process id keeps concurrent test runs apart. Only one instance is allowed, so a second
  // object alive in the same process gets no pipe path.
  HANDLE h = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                              nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    paths.push_back(pipe);
    handles_.push_back(reinterpret_cast<intptr_t>(h));
  }
}

special_files::~special_files() {
  for (intptr_t h : handles_) CloseHandle(reinterpret_cast<HANDLE>(h));
}

std::string non_ascii_name() {
  const wchar_t* wide = L"d\u00e9j\u00e0-\u00fcn\u00ef";
  char out[64];
  BOOL lossy = FALSE;
  // Without WC_NO_BEST_FIT_CHARS a missing letter could turn into a plain ASCII one and leave
  // lossy unset.
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, out, sizeof(out), nullptr, &lossy);
  if (n <= 0 || lossy) return "";
  return out;
}

bool narrow_path_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::string> relative_spellings(const std::string& cwd, const std::string& rel) {
  std::string win = rel;
  for (char& c : win) {
    if (c == '/') c = '\\';
  }
  std::vector<std::string> out = {win, ".\\" + win, "files\\..\\" + win};
  // Rooted on the current drive, and relative to the drive's own directory.
  if (cwd.size() > 2 && cwd[1] == ':') {
    // With cwd "C:\t" and rel "files/a.bin" these give "\t\files\a.bin" and "C:files\a.bin".
    out.push_back(cwd.substr(2) + "\\" + win);
    out.push_back(cwd.substr(0, 2) + win);
  }
  return out;
}

}  // namespace md5test
