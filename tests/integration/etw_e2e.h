// End to end through the ETW stand-in: caphost runs with the capture switch
// on in a temporary program directory; a process the test starts must show
// in the plug-in's log with what was read of it. The OS part (starting the
// observed process and knowing what it should look like) is in
// etw_e2e_linux.cpp / etw_e2e_win.cpp.
#pragma once

#include <string>

namespace itest {

struct observed_process {
  int pid = 0;
  std::string img, cmd, img_path, user, cwd;  // expected "ETW event" values
  intptr_t handle = 0;
};

// The executable the observed process runs a copy of (Linux: /bin/sleep;
// Windows: the os_helper of the program directory).
std::string observed_source();
// Starts `image` (a copy of observed_source()), which lives for a while, in
// directory `cwd`.
observed_process start_observed(const std::string& image, const std::string& cwd);
void stop_observed(observed_process& p);
// Whether two paths name the same file on this OS (case folded on Windows,
// trailing separator ignored).
bool same_path(const std::string& a, const std::string& b);

}  // namespace itest
