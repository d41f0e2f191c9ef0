// caphost check-config: judges a configuration file of the plug-in by the
// plug-in's own rules (plugin/core/config_rules.h) and its own INI reader,
// and says, with line numbers, what the plug-in will replace by a default,
// leave out or never read, and what it will use. Called on caphost's main
// thread; no plug-in needs to run.
#pragma once

#include <stdio.h>

#include <string>

namespace check_config {

// Prints the report to `out`; 0 when nothing is replaced, left out or
// unread, 1 otherwise (an unreadable file included).
int run(const std::string& path, FILE* out);

}  // namespace check_config
