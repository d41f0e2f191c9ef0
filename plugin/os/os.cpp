// The reader in use: the real one of this OS unless a test or start-up
// installed another, the encoding of texts, and the texts' copies and cuts
// that depend only on the per-OS conversion and lead-byte rule. Atomics,
// since readers are called from several threads while a test may swap them.
#include "os/os.h"

#include <atomic>
#include <cstring>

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

size_t code_page_whole_prefix(const char* text, size_t max_bytes, bool (*is_lead)(unsigned char byte)) {
  if (text == nullptr) return 0;
  size_t length = strnlen(text, max_bytes + 1);
  if (length <= max_bytes) return length;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // Only a walk from the start tells a lead byte from a trail byte that
  // happens to have a lead byte's value.
  size_t i = 0;
  while (i < max_bytes) {
    size_t n = is_lead(bytes[i]) ? 2 : 1;
    if (i + n > max_bytes) break;
    i += n;
  }
  return i;
}

void text_copy_whole(char* field, size_t field_size, const char* text) {
  if (field == nullptr || field_size == 0) return;
  size_t n = os_text_whole_prefix(text, field_size - 1);
  if (n > 0) std::memcpy(field, text, n);
  field[n] = '\0';
}
