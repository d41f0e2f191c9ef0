// Per-OS helper of the MD5 tests: setting a file's modification time.
#pragma once

#include <cstdint>
#include <string>

namespace md5test {

// Sets the file's modification (and access) time to `seconds` since 1970.
bool set_mtime(const std::string& path, int64_t seconds);

}  // namespace md5test
