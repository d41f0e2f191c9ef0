// Fresh process-context state for a test: new tables, locks and list heads
// in g_process_context, sized as the test asks. The tables a previous call
// made are left behind (tests only). Call from the test's own thread while
// no plug-in thread runs.
#pragma once

#include <cstdint>

namespace kivtest {

void fresh_context(uint32_t process_hash_size = 512, uint32_t md5_hash_size = 1024, uint32_t redo_hash_size = 0);

// g_process_context as the library is loaded, for a start-up of its own:
// every handle null, the list heads not yet lists, no entry stage, no
// ring, no database, context_ready() false. What an earlier start-up made
// is left behind as fresh_context leaves it, except the stages, the list
// entries and the ring, which are freed, and the database, which is closed.
void blank_context();

}  // namespace kivtest
