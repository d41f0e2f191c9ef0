// Texts on Linux: UTF-8 whatever the encoding setting, since that is the
// narrow encoding of the system; bytes that are not valid UTF-8 become
// U+FFFD, so every text can go into a message as it is.
#include <cstring>

#include "core/alloc.h"
#include "os/os.h"

namespace {
constexpr size_t k_dup_size = 1023;  // with the terminator
}

text_fit wide_to_field(const uint16_t* text, size_t units, char* field, size_t size) {
  return utf16_to_utf8_field(text, units, field, size);
}

char* wide_to_ansi_dup(const uint16_t* text, bool* cut) {
  if (text == nullptr) return nullptr;
  char buffer[k_dup_size];
  text_fit fit = utf16_to_utf8_field(text, utf16_length(text), buffer, sizeof(buffer));
  if (fit == text_fit::failed) return nullptr;
  if (cut != nullptr) *cut = fit == text_fit::cut;
  return cp_strdup(buffer);
}

char* narrow_to_text_dup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  // Each byte becomes at most the three of U+FFFD.
  size_t size = length * 3 + 1;
  char* copy = static_cast<char*>(cp_malloc(size));
  if (copy == nullptr) return nullptr;
  utf8_valid_field(text, length, copy, size);
  return copy;
}
