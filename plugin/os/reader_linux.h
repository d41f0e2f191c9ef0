// Internal controls of the Linux process reader, for tests: the /proc root
// it reads (a test points it at a directory it made). Set it while no read
// is running; null restores "/proc".
#pragma once

void os_linux_set_proc_root(const char* root);
