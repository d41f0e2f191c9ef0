#include <sys/stat.h>

#include <filesystem>

#include "unreadable_config.h"

namespace startup_test {

std::vector<unreadable_kind> unreadable_kinds() {
  return {
      // No writer: a blocking open would wait for ever.
      {"fifo", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }},
      {"dev zero",
       [](const std::string& path) {
         std::error_code error;
         std::filesystem::create_symlink("/dev/zero", path, error);
         return !error;
       }},
  };
}

}  // namespace startup_test
