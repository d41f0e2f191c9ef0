// A child for the reader tests: does nothing for 30 s (the test ends it
// sooner), so its command line, directory and token can be read.
#include <windows.h>

int main() {
  Sleep(30000);
  return 0;
}
