// What caphost's commands share: the program directory's files they agree
// on, relative to bin/ (the base library's "@" form), and the exit codes.
#pragma once

#include <string>

#include "kivbase.h"

// Held by the running host; run.sh tests it with `flock -n`, selftest looks
// at it to find the host.
inline constexpr const char* kLockFile = "@/../var/run/caphost.lock";
inline constexpr const char* kSpool = "@/../var/spool/upload2mgr.jsonl";
inline constexpr const char* kConfigFile = "@/../config/cap_process_conf.ini";

// The absolute path of one of them ("" when the program directory is unknown).
inline std::string program_path(const char* rel) {
  char out[4096];
  if (dirutils_path_transform(rel, out, sizeof out) != 0) return std::string();
  return out;
}

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
