// The reader in use: the real one of this OS unless a test or start-up
// installed another, the encoding of texts, and the texts' copies that
// depend only on the per-OS conversion. Atomics, since readers are
// called from several threads while a test may swap them.
#include "os/os.h"

#include <atomic>

#include "core/alloc.h"

namespace {
constexpr size_t kDupSize = 1023;  // the event's texts: 1022 bytes and the terminator
std::atomic<const process_reader*> g_reader{nullptr};
std::atomic<text_encoding> g_encoding{text_encoding::ansi};
}  // namespace

const process_reader* os_reader() {
  const process_reader* reader = g_reader.load(std::memory_order_acquire);
  return reader != nullptr ? reader : os_real_reader();
}

void os_set_reader(const process_reader* reader) { g_reader.store(reader, std::memory_order_release); }

char* os_current_dir_dup(uint32_t pid, bool* no_memory) {
  if (no_memory != nullptr) *no_memory = false;
  char buffer[kDupSize];
  if (os_reader()->current_dir(pid, buffer, sizeof(buffer)).status != os_text_status::read) return nullptr;
  char* copy = cp_strdup(buffer);
  if (copy == nullptr && no_memory != nullptr) *no_memory = true;
  return copy;
}

void os_set_text_encoding(text_encoding encoding) { g_encoding.store(encoding, std::memory_order_relaxed); }

text_encoding os_text_encoding() { return g_encoding.load(std::memory_order_relaxed); }

char* wide_to_text_dup(const uint16_t* text, bool* cut) {
  if (text == nullptr) return nullptr;
  char buffer[kDupSize];
  text_fit fit = wide_to_field(text, utf16_length(text), buffer, sizeof(buffer));
  if (fit == text_fit::failed) return nullptr;
  if (cut != nullptr) *cut = fit == text_fit::cut;
  return cp_strdup(buffer);
}
