// caphost selftest: proves that the plug-in of the host running in this
// program directory sees new processes. It starts canary processes of its
// own (caphost itself in its "selftest-canary" role, each with a unique
// marker in its command line), waits for their messages in the upload
// spool and checks every field whose truth it knows. Runs on caphost's main
// thread; the canaries are child processes.
#pragma once

namespace selftest {

// caphost selftest [--count N] [--linger MS] [--timeout S]: N canaries
// (default 8), each living MS (default 300) ms; messages are awaited until
// S seconds (default 10) after the last canary ended. 0 when every canary
// was reported once and correctly, 1 otherwise, 2 on bad arguments.
int run(int argc, char** argv);

// caphost selftest-canary MARKER LINGER_MS [pad:TEXT] [child:MARKER ...]:
// starts the first child canary (which starts the rest), waits for it,
// lives LINGER_MS and ends with 0.
int canary(int argc, char** argv);

}  // namespace selftest
