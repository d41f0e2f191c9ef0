// A child for the reader tests: does nothing for 30 s (the test ends it
// sooner), so its command line, directory and token can be read.
//
// Under Wine a process's command line and directory may read empty for a
// moment after CreateProcess returns, until the new process has started.
// With OS_HELPER_SIGNAL in its environment the helper writes one byte to its
// standard output once it runs, so a test can wait for exactly that.
#include <windows.h>

int main() {
  if (GetEnvironmentVariableA("OS_HELPER_SIGNAL", nullptr, 0) != 0) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "r", 1, &written, nullptr);
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
  }
  Sleep(30000);
  return 0;
}
