#include "pipeline/json_text.h"

#include <cjson/cJSON.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kFirstCapacity = 4096;

// The escape of one byte of a JSON string's content; 0 bytes written means
// the byte stands as it is.
size_t escape_of(unsigned char c, char (&out)[7]) {
  switch (c) {
    case '"': out[1] = '"'; break;
    case '\\': out[1] = '\\'; break;
    case '\b': out[1] = 'b'; break;
    case '\f': out[1] = 'f'; break;
    case '\n': out[1] = 'n'; break;
    case '\r': out[1] = 'r'; break;
    case '\t': out[1] = 't'; break;
    default:
      if (c >= 32) return 0;
      std::snprintf(out, sizeof(out), "\\u%04x", static_cast<unsigned>(c));
      return 6;
  }
  out[0] = '\\';
  return 2;
}

}  // namespace

json_text::~json_text() { cJSON_free(buffer_); }

void json_text::string_begin() {
  put('"');
  in_string_ = true;
}

void json_text::string_end() {
  in_string_ = false;
  put('"');
}

void json_text::append(const char* bytes, size_t n) {
  if (failed_) return;
  if (capacity_ - size_ <= n) {
    size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_;
    while (capacity - size_ <= n) capacity *= 2;
    // cJSON's hooks may give no realloc: a new block and a copy.
    char* grown = static_cast<char*>(cJSON_malloc(capacity));
    if (grown == nullptr) {
      failed_ = true;
      return;
    }
    if (size_ != 0) std::memcpy(grown, buffer_, size_);
    cJSON_free(buffer_);
    buffer_ = grown;
    capacity_ = capacity;
  }
  std::memcpy(buffer_ + size_, bytes, n);
  size_ += n;
}

// Each byte of `text` as the content of a JSON string, through the current
// escaping (inside a string each escape is itself escaped again).
void json_text::escaped(const char* text) {
  const char* run = text;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (; *p != 0; ++p) {
    char escape[7];
    const size_t n = escape_of(*p, escape);
    if (n == 0) continue;
    // Bytes that need no escape pass through both levels unchanged.
    const char* at = reinterpret_cast<const char*>(p);
    append(run, static_cast<size_t>(at - run));
    for (size_t i = 0; i < n; ++i) put(escape[i]);
    run = at + 1;
  }
  append(run, static_cast<size_t>(reinterpret_cast<const char*>(p) - run));
}

void json_text::put(char c) {
  if (!in_string_) {
    append(&c, 1);
    return;
  }
  char escape[7];
  const size_t n = escape_of(static_cast<unsigned char>(c), escape);
  if (n == 0) {
    append(&c, 1);
  } else {
    append(escape, n);
  }
}

void json_text::key(const char* name) {
  string(name);
  put(':');
}

void json_text::string(const char* text) {
  put('"');
  escaped(text);
  put('"');
}

// As cJSON prints a number item: null for NaN and infinities, the integer
// when the value equals the int cJSON keeps beside it, else 15 significant
// digits, or 17 when 15 do not read back as the same value; the locale's
// decimal point written as '.'.
void json_text::number(double value) {
  char digits[32];
  int n = 0;
  if (std::isnan(value) || std::isinf(value)) {
    n = std::snprintf(digits, sizeof(digits), "null");
  } else {
    const int as_int = value >= INT_MAX                         ? INT_MAX
                       : value <= static_cast<double>(INT_MIN) ? INT_MIN
                                                               : static_cast<int>(value);
    if (value == static_cast<double>(as_int)) {
      n = std::snprintf(digits, sizeof(digits), "%d", as_int);
    } else {
      n = std::snprintf(digits, sizeof(digits), "%1.15g", value);
      double back = 0;
      const bool same = std::sscanf(digits, "%lg", &back) == 1 &&
                        std::fabs(back - value) <= std::fmax(std::fabs(back), std::fabs(value)) * DBL_EPSILON;
      if (!same) n = std::snprintf(digits, sizeof(digits), "%1.17g", value);
    }
  }
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(digits)) {
    failed_ = true;  // cannot happen with these formats; never a text without the value
    return;
  }
  const lconv* locale = std::localeconv();
  const char point = locale != nullptr && locale->decimal_point != nullptr ? locale->decimal_point[0] : '.';
  for (int i = 0; i < n; ++i) put(digits[i] == point ? '.' : digits[i]);
}

char* json_text::take() {
  append("", 1);
  char* out = failed_ ? nullptr : buffer_;
  if (failed_) cJSON_free(buffer_);
  buffer_ = nullptr;
  size_ = capacity_ = 0;
  failed_ = false;
  in_string_ = false;
  return out;
}
