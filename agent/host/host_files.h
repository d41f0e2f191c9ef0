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
// The plug-in's status text, written at each status request.
inline constexpr const char* kStatusFile = "@/../var/run/cap_process.status";
// The plug-in's IPC endpoint.
inline constexpr const char* kEndpoint = "cprc_hdl";
// A status request that another one overtakes finds that one's file; it asks
// again this many times in all before it calls the file stale.
inline constexpr int kStatusTries = 3;

// The absolute path of one of them ("" when the program directory is unknown).
inline std::string program_path(const char* rel) {
  char out[4096];
  if (dirutils_path_transform(rel, out, sizeof out) != 0) return std::string();
  return out;
}

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
