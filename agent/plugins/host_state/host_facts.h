// What the host-state stand-in reads about the machine, one file per OS
// (host_facts_linux.cpp, host_facts_win.cpp). Called once per process,
// under the caller's once-flag; nothing here keeps state.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace host_facts {

// The machine's id ("" when it cannot be read).
std::string machine_id();
// Every IPv4 address of an interface that is up, loopback excluded, in the
// order the system lists them.
std::vector<std::string> ipv4_addresses();
// Local time of `t`; false on failure.
bool local_time(std::time_t t, std::tm* out);

}  // namespace host_facts
