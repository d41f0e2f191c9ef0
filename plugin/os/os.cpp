// The reader in use: the real one of this OS unless a test or start-up
// installed another, and the encoding of texts. Atomics, since readers are
// called from several threads while a test may swap them.
#include "os/os.h"

#include <atomic>

namespace {
std::atomic<const process_reader*> g_reader{nullptr};
std::atomic<text_encoding> g_encoding{text_encoding::ansi};
}  // namespace

const process_reader* os_reader() {
  const process_reader* reader = g_reader.load(std::memory_order_acquire);
  return reader != nullptr ? reader : os_real_reader();
}

void os_set_reader(const process_reader* reader) { g_reader.store(reader, std::memory_order_release); }

void os_set_text_encoding(text_encoding encoding) { g_encoding.store(encoding, std::memory_order_relaxed); }

text_encoding os_text_encoding() { return g_encoding.load(std::memory_order_relaxed); }
