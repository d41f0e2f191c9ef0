// Shared pieces of the fuzz targets: the oracle's failure report, quiet
// logging that still formats every line, and reference versions of the text
// rules the plug-in promises (written from the rules, not from its code), to
// compare its output with.
//
// A target calls fuzz_init() once from LLVMFuzzerInitialize; everything else
// runs on libFuzzer's thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kiv_testing.h"

// A broken promise: the message, then abort, which libFuzzer reports as a
// crash and keeps the input of.
[[noreturn]] inline void fuzz_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void fuzz_fail(const char* format, ...) {
  std::fprintf(stderr, "fuzz oracle: ");
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fprintf(stderr, "\n");
  std::abort();
}

#define FUZZ_CHECK(cond, ...)                                                      \
  do {                                                                             \
    if (!(cond)) fuzz_fail("%s:%d: %s: " FIRST_ARG(__VA_ARGS__), __FILE__, __LINE__, #cond REST_ARGS(__VA_ARGS__)); \
  } while (0)
#define FIRST_ARG(first, ...) first
#define REST_ARGS(first, ...) __VA_OPT__(, ) __VA_ARGS__

namespace fuzz {

// Every log entry reaches the sink, so every line is formatted whatever the
// level; only level-0 lines also go to standard error.
inline void quiet_sink(void*, int32_t, const char* source, int32_t, const char* message) {
  FUZZ_CHECK(source != nullptr && message != nullptr, "a log entry without text");
}

inline void fuzz_init() {
  setenv("KIV_LOG_LEVEL", "0", 1);
  kiv_log_reload_level();
  kiv_log_set_sink(quiet_sink, nullptr);
}

// Whether `field` of `size` bytes holds a terminator.
inline bool terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

// The length of the well-formed UTF-8 sequence at s[i] (Unicode 3.9, table
// 3-7), 0 when none starts there.
inline size_t utf8_sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto in = [&](size_t k, unsigned lo, unsigned hi) { return i + k < s.size() && at(k) >= lo && at(k) <= hi; };
  const unsigned b = at(0);
  if (b <= 0x7F) return 1;
  if (b >= 0xC2 && b <= 0xDF && in(1, 0x80, 0xBF)) return 2;
  if (b == 0xE0 && in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF)) return 3;
  if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF)) return 3;
  if (b == 0xED && in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF)) return 3;
  if (b == 0xF0 && in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) return 4;
  if (b >= 0xF1 && b <= 0xF3 && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) return 4;
  if (b == 0xF4 && in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) return 4;
  return 0;
}

inline bool well_formed_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// Bytes meant as UTF-8: each byte that starts no well-formed sequence
// becomes U+FFFD.
inline std::string valid_utf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// UTF-16 to UTF-8: pairs become one code point, an unpaired surrogate U+FFFD.
inline std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  auto put = [&](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

// The longest prefix of whole characters of a valid UTF-8 text that has at
// most `max` bytes.
inline std::string cut_utf8(const std::string& s, size_t max) {
  size_t end = 0;
  while (end < s.size()) {
    const size_t n = utf8_sequence(s, end);
    if (n == 0 || end + n > max) break;
    end += n;
  }
  return s.substr(0, end);
}

// The documented fill of a text field: valid UTF-8, cut to the field.
inline std::string field_text(std::string_view bytes, size_t field_size) {
  return cut_utf8(valid_utf8(bytes), field_size - 1);
}

}  // namespace fuzz
