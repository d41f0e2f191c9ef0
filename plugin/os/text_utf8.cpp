// UTF-8 of the texts that go into records and messages, the same on every
// OS: from UTF-16, and from bytes that are meant to be UTF-8 but need not
// be. Whatever the input, the output is valid UTF-8 (RFC 3629): an unpaired
// surrogate, and each byte that does not start a well-formed sequence,
// becomes U+FFFD. A text that does not fit its field keeps the longest
// prefix of whole characters that does.
#include <cstring>

#include "os/os.h"

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

size_t utf8_length(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

void put_utf8(uint32_t cp, char* out) {
  size_t n = utf8_length(cp);
  if (n == 1) {
    out[0] = static_cast<char>(cp);
    return;
  }
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (size_t k = n - 1; k > 0; --k) {
    out[k] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<char>(kLead[n] | cp);
}

// The code point at text[i] and the bytes it takes: U+FFFD over one byte
// when no well-formed sequence starts there.
uint32_t next_utf8(const unsigned char* text, size_t length, size_t i, size_t* taken) {
  unsigned char c = text[i];
  *taken = 1;
  if (c < 0x80) return c;
  size_t n = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1Fu;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0Fu;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07u;
  } else {
    return kReplacement;  // a stray continuation byte or an invalid lead byte
  }
  if (i + n > length) return kReplacement;
  for (size_t k = 1; k < n; ++k) {
    if ((text[i + k] & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (text[i + k] & 0x3Fu);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  *taken = n;
  return cp;
}

uint32_t next_utf16(const uint16_t* text, size_t units, size_t i, size_t* taken) {
  uint32_t unit = text[i];
  *taken = 1;
  if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
    *taken = 2;
    return 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
  }
  if (unit >= 0xD800 && unit <= 0xDFFF) return kReplacement;
  return unit;
}

// Bytes of the sequence a lead byte announces; 1 for a byte that starts
// none (ASCII, a continuation byte, a byte never used in UTF-8).
size_t announced_length(unsigned char c) {
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Writes code points from `next` into `field` while they fit; `next`
// returns false at the end of the input.
template <typename Next>
text_fit fill(Next next, char* field, size_t size) {
  if (field == nullptr || size == 0) return text_fit::failed;
  size_t out = 0;
  uint32_t cp = 0;
  text_fit result = text_fit::whole;
  while (next(&cp)) {
    size_t n = utf8_length(cp);
    if (out + n + 1 > size) {
      result = text_fit::cut;
      break;
    }
    put_utf8(cp, field + out);
    out += n;
  }
  field[out] = 0;
  return result;
}

}  // namespace

size_t utf16_length(const uint16_t* text) {
  size_t n = 0;
  if (text != nullptr) {
    while (text[n] != 0) ++n;
  }
  return n;
}

text_fit utf16_to_utf8_field(const uint16_t* text, size_t units, char* field, size_t size) {
  if (text == nullptr) return text_fit::failed;
  size_t i = 0;
  return fill(
      [&](uint32_t* cp) {
        if (i >= units) return false;
        size_t taken = 0;
        *cp = next_utf16(text, units, i, &taken);
        i += taken;
        return true;
      },
      field, size);
}

text_fit utf8_valid_field(const char* text, size_t length, char* field, size_t size) {
  if (text == nullptr) return text_fit::failed;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  return fill(
      [&](uint32_t* cp) {
        if (i >= length) return false;
        size_t taken = 0;
        *cp = next_utf8(bytes, length, i, &taken);
        i += taken;
        return true;
      },
      field, size);
}

void utf8_valid_text_field(const char* text, char* field, size_t size) {
  if (field == nullptr || size == 0) return;
  if (text == nullptr) {
    field[0] = '\0';
    return;
  }
  utf8_valid_field(text, strnlen(text, size), field, size);
}

size_t utf8_whole_prefix(const char* text, size_t max_bytes) {
  if (text == nullptr) return 0;
  size_t length = strnlen(text, max_bytes + 1);
  if (length <= max_bytes) return length;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < max_bytes) {
    // A sequence that would end past the bound is left out, whether or not
    // the bytes beyond would have completed it: they are not looked at.
    if (i + announced_length(bytes[i]) > max_bytes) break;
    size_t taken = 0;
    next_utf8(bytes, max_bytes, i, &taken);
    i += taken;
  }
  return i;
}
