// Directories made for the files of the agent and its stand-ins: none that
// is made here is writable by group or others, whatever the umask, so
// nobody else can plant a name (a link, a file) where those files go.
// Directories that already exist are left as they are. Header-only, for the
// libraries and the host that each need it; any thread.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>

#include <cerrno>
#endif

namespace kivbase_shared {

inline void make_private_dirs(const std::filesystem::path& dir, std::error_code& ec) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  // Access comes from the parent directory.
  fs::create_directories(dir, ec);
#else
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  ec.clear();
  // From the top down, each made with the mode it keeps: the umask can only
  // take more away from 0755, and there is no moment in which others could
  // write in it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      ec.assign(errno, std::generic_category());
      return;
    }
  }
#endif
}

}  // namespace kivbase_shared
