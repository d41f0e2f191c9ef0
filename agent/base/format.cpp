// The formatter: walks the format itself and hands each standard conversion,
// with its own flags, width and precision, to the C library's snprintf, so
// that the extra conversions behave the same on every platform and no
// conversion ever writes past the caller's buffer.
#include "format.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <type_traits>

#include "kivbase.h"

namespace kivbase {

namespace {

// Padding beyond this is almost certainly a broken format; it would only cost time.
constexpr int kMaxWidth = 1 << 20;

// The output: a bounded buffer and the full length the text would have.
struct Out {
  char* buf;
  size_t size;
  size_t len = 0;

  size_t room() const { return (size > 0 && len < size - 1) ? size - len : 0; }
  void grow(size_t n) { len = (SIZE_MAX - len < n) ? SIZE_MAX : len + n; }
  void put(const char* s, size_t n) {
    size_t r = room();
    if (r > 0) std::memcpy(buf + len, s, n < r - 1 ? n : r - 1);
    grow(n);
  }
  void put(char c) { put(&c, 1); }
  void terminate() {
    if (size > 0) buf[len < size - 1 ? len : size - 1] = '\0';
  }
  // One conversion through snprintf, writing straight into what is left of
  // the buffer: snprintf's own truncation keeps the prefix that fits.
  template <class T>
  void delegate(const char* directive, T value) {
    size_t r = room();
    int n = r > 0 ? std::snprintf(buf + len, r, directive, value) : std::snprintf(nullptr, 0, directive, value);
    if (n < 0) {
      terminate();  // an encoding error leaves the buffer undefined from len on
      return;
    }
    grow(static_cast<size_t>(n));
  }
};

// One directive for snprintf: "%", flags, width, precision, length, conversion.
struct Directive {
  char text[64];
  size_t n = 0;

  void add(char c) {
    if (n < sizeof text - 1) text[n++] = c;
  }
  void add(const char* s) {
    while (*s != '\0') add(*s++);
  }
  void add_number(int v) {
    char digits[16];
    auto r = std::to_chars(digits, digits + sizeof digits, v);
    for (char* p = digits; p < r.ptr; ++p) add(*p);
  }
  const char* c_str() {
    text[n] = '\0';
    return text;
  }
};

struct Conversion {
  bool minus = false, plus = false, space = false, zero = false, hash = false;
  int width = -1;
  int precision = -1;
};

void append_utf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 to UTF-8, reading at most max_units units (or up to the terminator).
std::string utf16_to_utf8(const uint16_t* s, size_t max_units) {
  std::string out;
  for (size_t i = 0; i < max_units && s[i] != 0; ++i) {
    uint32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < max_units && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(s[i + 1]) - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);  // a lone surrogate becomes U+FFFD
    }
  }
  return out;
}

// wchar_t text: UTF-16 where wchar_t has 16 bits, UTF-32 elsewhere.
std::string wide_to_utf8(const wchar_t* s, size_t max_units) {
  if constexpr (sizeof(wchar_t) == 2) {
    return utf16_to_utf8(reinterpret_cast<const uint16_t*>(s), max_units);
  } else {
    std::string out;
    for (size_t i = 0; i < max_units && s[i] != 0; ++i) append_utf8(out, static_cast<uint32_t>(s[i]));
    return out;
  }
}

// The directive of a text or character conversion: '-', width, then (when
// asked) the precision of c.
void text_directive(Directive& directive, const Conversion& c, bool with_precision, char conv) {
  directive.add('%');
  if (c.minus) directive.add('-');
  if (c.width >= 0) directive.add_number(c.width);
  if (with_precision && c.precision >= 0) {
    directive.add('.');
    directive.add_number(c.precision);
  }
  directive.add(conv);
}

// Prints an already converted text with the width and '-' flag of c.
void put_padded(Out& out, const Conversion& c, const char* text) {
  Directive directive;
  text_directive(directive, c, false, 's');
  out.delegate(directive.c_str(), text);
}

enum class Length { none, hh, h, l, ll, j, z, t, L, i32, i64, iptr };

// Parses a non-negative decimal number, saturating at INT_MAX.
int parse_number(const char*& p) {
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < INT_MAX) v = v * 10 + (*p - '0');
    ++p;
  }
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

long long fetch_signed(Length len, va_list& ap) {
  switch (len) {
    case Length::hh:
      return static_cast<signed char>(va_arg(ap, int));
    case Length::h:
      return static_cast<short>(va_arg(ap, int));
    case Length::l:
      return va_arg(ap, long);
    case Length::ll:
    case Length::i64:
      return va_arg(ap, long long);
    case Length::j:
      return static_cast<long long>(va_arg(ap, intmax_t));
    case Length::z:
    case Length::t:
    case Length::iptr:
      return static_cast<long long>(va_arg(ap, ptrdiff_t));
    default:
      return va_arg(ap, int);
  }
}

unsigned long long fetch_unsigned(Length len, va_list& ap) {
  switch (len) {
    case Length::hh:
      return static_cast<unsigned char>(va_arg(ap, unsigned int));
    case Length::h:
      return static_cast<unsigned short>(va_arg(ap, unsigned int));
    case Length::l:
      return va_arg(ap, unsigned long);
    case Length::ll:
    case Length::i64:
      return va_arg(ap, unsigned long long);
    case Length::j:
      return static_cast<unsigned long long>(va_arg(ap, uintmax_t));
    case Length::z:
    case Length::t:
    case Length::iptr:
      return static_cast<unsigned long long>(va_arg(ap, size_t));
    default:
      return va_arg(ap, unsigned int);
  }
}

// The directive of a numeric conversion: all flags, width, precision, then `length`.
void numeric_directive(Directive& directive, const Conversion& c, const char* length, char conv) {
  directive.add('%');
  if (c.minus) directive.add('-');
  if (c.plus) directive.add('+');
  if (c.space) directive.add(' ');
  if (c.zero) directive.add('0');
  if (c.hash) directive.add('#');
  if (c.width >= 0) directive.add_number(c.width);
  if (c.precision >= 0) {
    directive.add('.');
    directive.add_number(c.precision > kMaxWidth ? kMaxWidth : c.precision);
  }
  directive.add(length);
  directive.add(conv);
}

uint32_t fetch_wint(va_list& ap) {
  if constexpr (sizeof(wint_t) < sizeof(int)) {
    return static_cast<uint16_t>(va_arg(ap, int));  // promoted through "..."
  } else {
    return static_cast<uint32_t>(va_arg(ap, wint_t));
  }
}

void run(Out& out, const char* format, va_list& ap) {
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      const char* start = p;
      while (*p != '\0' && *p != '%') ++p;
      out.put(start, static_cast<size_t>(p - start));
      continue;
    }
    const char* conv_start = p++;
    if (*p == '%') {
      out.put('%');
      ++p;
      continue;
    }
    Conversion c;
    for (;; ++p) {
      if (*p == '-') c.minus = true;
      else if (*p == '+') c.plus = true;
      else if (*p == ' ') c.space = true;
      else if (*p == '0') c.zero = true;
      else if (*p == '#') c.hash = true;
      else if (*p == '\'') continue;  // digit grouping: not portable, ignored
      else break;
    }
    if (*p == '*') {
      int w = va_arg(ap, int);
      ++p;
      if (w < 0) {
        c.minus = true;
        w = (w == INT_MIN) ? INT_MAX : -w;
      }
      c.width = w;
    } else if (*p >= '0' && *p <= '9') {
      c.width = parse_number(p);
    }
    if (c.width > kMaxWidth) c.width = kMaxWidth;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        int v = va_arg(ap, int);
        ++p;
        c.precision = v < 0 ? -1 : v;
      } else {
        c.precision = parse_number(p);
      }
    }
    Length len = Length::none;
    if (p[0] == 'h' && p[1] == 'h') len = Length::hh, p += 2;
    else if (p[0] == 'h') len = Length::h, p += 1;
    else if (p[0] == 'l' && p[1] == 'l') len = Length::ll, p += 2;
    else if (p[0] == 'l') len = Length::l, p += 1;
    else if (p[0] == 'q') len = Length::ll, p += 1;
    else if (p[0] == 'L') len = Length::L, p += 1;
    else if (p[0] == 'j') len = Length::j, p += 1;
    else if (p[0] == 'z') len = Length::z, p += 1;
    else if (p[0] == 't') len = Length::t, p += 1;
    else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') len = Length::i64, p += 3;
    else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') len = Length::i32, p += 3;
    else if (p[0] == 'I') len = Length::iptr, p += 1;

    const char conv = *p;
    if (conv == '\0') {  // a format that ends inside a conversion: copy it as it stands
      out.put(conv_start, static_cast<size_t>(p - conv_start));
      break;
    }
    ++p;
    Directive directive;
    switch (conv) {
      case 'd':
      case 'i': {
        long long v = fetch_signed(len, ap);
        numeric_directive(directive, c, "ll", conv);
        out.delegate(directive.c_str(), v);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        unsigned long long v = fetch_unsigned(len, ap);
        numeric_directive(directive, c, "ll", conv);
        out.delegate(directive.c_str(), v);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (len == Length::L) {
          long double v = va_arg(ap, long double);
          numeric_directive(directive, c, "L", conv);
          out.delegate(directive.c_str(), v);
        } else {
          double v = va_arg(ap, double);
          numeric_directive(directive, c, "", conv);
          out.delegate(directive.c_str(), v);
        }
        break;
      case 'c':
        if (len == Length::l) {
          std::string text;
          append_utf8(text, fetch_wint(ap));
          put_padded(out, c, text.c_str());
        } else {
          int v = va_arg(ap, int);
          text_directive(directive, c, false, 'c');
          out.delegate(directive.c_str(), v);
        }
        break;
      case 'C': {
        std::string text;
        append_utf8(text, static_cast<uint16_t>(va_arg(ap, int)));
        put_padded(out, c, text.c_str());
        break;
      }
      case 's':
        if (len == Length::l) {
          const wchar_t* s = va_arg(ap, const wchar_t*);
          size_t max = c.precision >= 0 ? static_cast<size_t>(c.precision) : SIZE_MAX;
          put_padded(out, c, s != nullptr ? wide_to_utf8(s, max).c_str() : "(null)");
        } else {
          const char* s = va_arg(ap, const char*);
          text_directive(directive, c, true, 's');
          out.delegate(directive.c_str(), s != nullptr ? s : "(null)");
        }
        break;
      case 'S': {
        const uint16_t* s = va_arg(ap, const uint16_t*);
        size_t max = c.precision >= 0 ? static_cast<size_t>(c.precision) : SIZE_MAX;
        put_padded(out, c, s != nullptr ? utf16_to_utf8(s, max).c_str() : "(null)");
        break;
      }
      case 'p': {
        // The C libraries disagree on "%p"; one form everywhere.
        auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
        put_padded(out, c, text);
        break;
      }
      case 'n':
        (void)va_arg(ap, void*);  // never written through
        break;
      default:  // unknown: copied as it stands
        out.put(conv_start, static_cast<size_t>(p - conv_start));
        break;
    }
  }
}

}  // namespace

size_t format_to(char* buf, size_t size, const char* format, va_list args) {
  Out out{buf, buf != nullptr ? size : 0};
  if (format != nullptr) {
    va_list ap;
    va_copy(ap, args);
    try {
      run(out, format, ap);
    } catch (const std::bad_alloc&) {
      // A wide text could not be converted: what was formatted so far stands.
    }
    va_end(ap);
  }
  out.terminate();
  return out.len;
}

}  // namespace kivbase

KIV_EXTERN_C int32_t str_snprintf(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  size_t n = kivbase::format_to(buf, size, format, ap);
  va_end(ap);
  return n > INT32_MAX ? -1 : static_cast<int32_t>(n);
}
