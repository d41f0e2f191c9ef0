// Per-OS files a configuration path can be that are no regular file of at
// most 1 MiB (a FIFO, a device, a directory ...), for the start-up tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace startup_test {

struct unreadable_kind {
  const char* name;
  // Makes the file at `path` (its directory exists); false when it cannot.
  std::function<bool(const std::string& path)> make;
};

std::vector<unreadable_kind> unreadable_kinds();

}  // namespace startup_test
