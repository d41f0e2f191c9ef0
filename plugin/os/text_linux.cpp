// UTF-16 to UTF-8, the narrow encoding of Linux. A surrogate pair becomes one
// four-byte sequence; an unpaired surrogate makes the whole conversion fail
// (null), as Windows' strict conversion would, rather than passing on text
// that no longer says what the process was given.
#include <cstring>

#include "core/alloc.h"
#include "os/os.h"

namespace {
constexpr size_t k_max_bytes = 1023;  // with the terminator
}

char* wide_to_ansi_dup(const uint16_t* text) {
  if (text == nullptr) return nullptr;
  char buffer[k_max_bytes + 4];
  size_t out = 0;
  for (size_t i = 0; text[i] != 0; ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return nullptr;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return nullptr;
    }
    if (cp < 0x80) {
      buffer[out++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      buffer[out++] = static_cast<char>(0xC0 | (cp >> 6));
      buffer[out++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      buffer[out++] = static_cast<char>(0xE0 | (cp >> 12));
      buffer[out++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buffer[out++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      buffer[out++] = static_cast<char>(0xF0 | (cp >> 18));
      buffer[out++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buffer[out++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buffer[out++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    if (out + 1 > k_max_bytes) return nullptr;  // no room left for the terminator
  }
  char* copy = static_cast<char*>(cp_malloc(out + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, buffer, out);
  copy[out] = 0;
  return copy;
}
