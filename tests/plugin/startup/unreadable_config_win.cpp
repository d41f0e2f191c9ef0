/*
 * Offers one kind, a directory at the path; make fails when it already exists.
 */
#include <filesystem>

#include "unreadable_config.h"

namespace startup_test {

std::vector<unreadable_kind> unreadable_kinds() {
  return {
      {"directory", [](const std::string& path) { return std::filesystem::create_directories(path); }},
  };
}

}  // namespace startup_test
