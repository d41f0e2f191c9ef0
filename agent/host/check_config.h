// caphost check-config: judges a configuration file of the plug-in by the
// plug-in's own rules (cap_process_config.h, published beside its C ABI)
// and its own INI reader, and says, with line numbers, what the plug-in
// will replace by a default, leave out or never read, and what it will use.
// Called on caphost's main thread; no plug-in needs to run.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

namespace check_config {

// Prints the report to `out`; 0 when nothing is replaced, left out or
// unread, 1 otherwise (an unreadable file included).
int run(const std::string& path, FILE* out);

// The filter lists the plug-in would load from the file, in the order its
// filters see them (all empty when the file cannot be read).
struct lists {
  std::vector<std::string> black;
  std::vector<std::string> white;
  std::vector<std::string> cmdline;
};
lists effective_lists(const std::string& path);

}  // namespace check_config
