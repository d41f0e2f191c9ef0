/*
 * Passes an in-memory connection between threads through one slot, g_pending: fake_ipc_serve fills
 * it and sleeps, accept empties it, and read and write_all then use the connection without the
 * lock. close or refuse ends the exchange by setting closed under g_mutex, which also makes the
 * output written before it visible to the waiting caller.
 */
#include "ipc_os_fake.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "endpoint_os.h"

namespace ipc_os {

struct listener {};
struct connection {
  std::string input;
  std::vector<size_t> pieces;
  size_t pos = 0;
  size_t piece = 0;
  std::string output;
  bool closed = false;
};

}  // namespace ipc_os

namespace {

// Never destroyed: the endpoint's accepting thread still waits on them
// when the target exits.
std::mutex& g_mutex = *new std::mutex;
// Serves two conditions, a filled slot and a closed connection, so wake-ups use notify_all:
// notify_one could wake the wrong waiter.
std::condition_variable& g_changed = *new std::condition_variable;
ipc_os::connection* g_pending = nullptr;  // guarded by g_mutex

// Frees nothing: the connection is a local of fake_ipc_serve, which may return once the lock is
// released, so c must not be used afterwards.
void finish(ipc_os::connection* c) {
  std::lock_guard<std::mutex> lock(g_mutex);
  c->closed = true;
  g_changed.notify_all();
}

}  // namespace

namespace ipc_os {

listener* listen(const char*) { return new listener; }

connection* accept(listener*, char* refusal, size_t size) {
  if (size > 0) refusal[0] = '\0';
  std::unique_lock<std::mutex> lock(g_mutex);
  g_changed.wait(lock, [] { return g_pending != nullptr; });
  connection* c = g_pending;
  g_pending = nullptr;
  return c;
}

// Returns 0 at the end of the input. Ten bytes with pieces {3, 0} and a cap of 8 are read as 3, 7,
// then 0.
int32_t read(connection* c, char* buf, uint32_t cap, uint32_t) {
  if (c->pos >= c->input.size()) return 0;
  size_t n = std::min<size_t>(cap, c->input.size() - c->pos);
  if (c->piece < c->pieces.size() && c->pieces[c->piece] != 0) n = std::min(n, c->pieces[c->piece]);
  ++c->piece;
  std::memcpy(buf, c->input.data() + c->pos, n);
  c->pos += n;
  return static_cast<int32_t>(n);
}

int32_t write_all(connection* c, const char* data, uint32_t len) {
  c->output.append(data, len);
  return 0;
}

void close(connection* c) { finish(c); }

void refuse(connection* c, const char* line) {
  c->output += line;
  finish(c);
}

int32_t write_file_replacing(const char*, const char*, uint32_t) { return 0; }

}  // namespace ipc_os

bool fake_ipc_serve(const std::string& input, const std::vector<size_t>& pieces, std::string* output,
                    unsigned timeout_ms) {
  ipc_os::connection c;
  c.input = input;
  c.pieces = pieces;
  std::unique_lock<std::mutex> lock(g_mutex);
  g_pending = &c;
  g_changed.notify_all();
  const bool done =
      g_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return c.closed; });
  if (!done) return false;
  *output = c.output;
  return true;
}
