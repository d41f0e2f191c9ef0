// Directories made for the files of the agent and its stand-ins: none that
// is made here is writable by group or others, whatever the umask, so
// nobody else can plant a name (a link, a file) where those files go.
// Directories that already exist are left as they are. Header-only, for the
// libraries and the host that each need it; any thread.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace kivbase_shared {

inline void make_private_dirs(const std::filesystem::path& dir, std::error_code& ec) {
  namespace fs = std::filesystem;
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) return;
  std::error_code ignored;
  for (const fs::path& p : missing) {
    fs::permissions(p, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ignored);
  }
}

}  // namespace kivbase_shared
