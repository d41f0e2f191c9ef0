// Texts on Linux: UTF-8 whatever the encoding setting, since that is the
// narrow encoding of the system; bytes that are not valid UTF-8 become
// U+FFFD, so every text can go into a message as it is.
#include <cstring>

#include "core/alloc.h"
#include "os/os.h"

text_fit wide_to_field(const uint16_t* text, size_t units, char* field, size_t size) {
  return utf16_to_utf8_field(text, units, field, size);
}

size_t os_text_whole_prefix(const char* text, size_t max_bytes) { return utf8_whole_prefix(text, max_bytes); }

void os_plugin_text_field(char* field, size_t field_size, const char* text) {
  utf8_valid_text_field(text, field, field_size);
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
