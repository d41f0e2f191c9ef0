/*
 * Makes thread handles as plain tokens and records their closing and termination in the shared
 * FakeRuntime, without touching a thread.
 */
#include <mutex>

#include "fake_runtime.h"
#include "fake_runtime_os.h"

namespace kivtest {

namespace {
// Handles are addresses inside this array: distinct, never dereferenced.
char g_handle_tokens[64];
// Guarded by the runtime's `mu`; reset() does not rewind it.
unsigned g_next_token = 0;
}  // namespace

// Locks `mu`, so the caller must not hold it.
cl_thread_handle fake_thread_handle_make() {
  std::lock_guard<std::mutex> lock(fake_runtime().mu);
  // Tokens repeat after 64 handles: the 65th equals the first.
  unsigned slot = g_next_token++ % sizeof(g_handle_tokens);
  return &g_handle_tokens[slot];
}

}  // namespace kivtest

extern "C" {

int32_t cl_thread_handle_close(cl_thread_handle handle) {
  kivtest::FakeRuntime& fake = kivtest::fake_runtime();
  std::lock_guard<std::mutex> lock(fake.mu);
  ++fake.handle_close_calls;
  fake.closed_handle = handle;
  return handle != nullptr ? 0 : -1;
}

int32_t cl_thread_terminate(cl_thread_handle handle, uint32_t code) {
  kivtest::FakeRuntime& fake = kivtest::fake_runtime();
  std::lock_guard<std::mutex> lock(fake.mu);
  ++fake.terminate_calls;
  fake.terminated_handle = handle;
  fake.terminate_code = code;
  return handle != nullptr ? 0 : -1;
}

}  // extern "C"
