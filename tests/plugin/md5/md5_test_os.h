// Per-OS helpers of the MD5 tests: setting a file's modification time,
// files of this OS that are no regular files, and spellings of a path that
// depend on the current directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace md5test {

// Sets the file's modification (and access) time to `seconds` since 1970.
bool set_mtime(const std::string& path, int64_t seconds);

// Paths of files that must never be read to their end: devices, a FIFO
// or pipe without a writer, a socket. Those made for the test live in `dir`
// (an existing directory) and last while the returned object lives.
struct special_files {
  special_files(const std::string& dir);
  ~special_files();
  special_files(const special_files&) = delete;
  special_files& operator=(const special_files&) = delete;
  std::vector<std::string> paths;

 private:
  std::vector<intptr_t> handles_;
};

// A directory name with non-ASCII letters in the system's narrow encoding
// (Linux: UTF-8; Windows: the ANSI code page), or "" when it cannot hold them.
std::string non_ascii_name();
// Whether a file of that narrow name exists (the system's own conversion).
bool narrow_path_exists(const std::string& path);

// Spellings of `rel` (relative to the current directory `cwd`, written with
// '/') that are not absolute but name the file from that directory.
std::vector<std::string> relative_spellings(const std::string& cwd, const std::string& rel);

}  // namespace md5test
