// The tagged status request of `ctl status` and `selftest`: the plug-in
// writes its status text into the status file while it handles the request
// and ends it with "request: <tag>", so the asker knows that the text it
// reads answers its own request and not an earlier one. Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace status_client {

// A tag no other status request carries: 64 random bits with this process
// and the moment mixed in, in hexadecimal.
std::string new_tag();

enum class status_file { current, missing, stale };

// Whether the status file at `path` answers the request tagged `tag`: its
// last line is "request: <tag>". `text` is the file without that line.
status_file read_status_file(const std::string& path, const std::string& tag, std::string& text);

// The counters of a status text ("name: value" lines; the label without
// its colon).
std::map<std::string, uint64_t> counters_of(const std::string& text);

// Asks the running plug-in for its counters, quietly: true with `out` filled
// when a current text came, false when nothing answered or the file was
// stale every time it was asked.
bool current_counters(std::map<std::string, uint64_t>& out);

}  // namespace status_client
