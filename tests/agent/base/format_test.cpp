// str_snprintf: the full length, the bounds, and the extra conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "kivbase.h"

namespace {

// The format reaches str_snprintf as a variable, so the compiler's printf
// dialect (which differs between the targets) does not judge it.
template <class... A>
std::string fmt(const char* format, A... args) {
  char buf[512];
  int32_t n = str_snprintf(buf, sizeof buf, format, args...);
  EXPECT_EQ(n, static_cast<int32_t>(std::strlen(buf))) << format;
  return buf;
}

// "%S" takes a 16-bit text: wchar_t* on Windows, uint16_t* elsewhere.
using utf16_ptr = std::conditional_t<sizeof(wchar_t) == 2, const wchar_t*, const uint16_t*>;
utf16_ptr u16(const char16_t* s) { return reinterpret_cast<utf16_ptr>(s); }

TEST(StrSnprintf, GivesTheFullLengthAndKeepsThePrefixThatFits) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(str_snprintf(buf, 5, "%s-%d", "hello", 12345), 11);
  EXPECT_STREQ(buf, "hell");
  EXPECT_EQ(buf[5], '#');  // nothing written past size
  EXPECT_EQ(str_snprintf(nullptr, 0, "%d", 123456), 6);
  EXPECT_EQ(str_snprintf(buf, 0, "%d", 123456), 6);
  EXPECT_EQ(buf[0], 'h');  // size 0: untouched
  EXPECT_EQ(str_snprintf(buf, 1, "%d", 7), 1);
  EXPECT_STREQ(buf, "");
}

// Every output size from 0 up: always the same prefix of the whole text,
// always terminated, never a byte written beyond the size.
TEST(StrSnprintf, EverySizeIsBoundedAndTerminated) {
  const char* format = "<<%-8s>> %+05d|%I64u|%S| hex %x|%.2f|%c|%%|%5.3s the tail";
  auto call = [&](char* b, size_t size) {
    return str_snprintf(b, size, format, "ab", 42, static_cast<unsigned long long>(UINT64_MAX), u16(u"\u00e9\u20ac"),
                        0xBEEFu, 2.5, 'Z', "truncated");
  };
  char full[256];
  const int32_t len = call(full, sizeof full);
  ASSERT_GT(len, 40);
  ASSERT_EQ(static_cast<size_t>(len), std::strlen(full));
  for (size_t size = 0; size <= static_cast<size_t>(len) + 2; ++size) {
    char b[300];
    std::memset(b, 0x7E, sizeof b);
    ASSERT_EQ(call(b, size), len) << size;
    if (size == 0) {
      EXPECT_EQ(b[0], 0x7E);
      continue;
    }
    size_t kept = size - 1 < static_cast<size_t>(len) ? size - 1 : static_cast<size_t>(len);
    ASSERT_EQ(std::string(b, kept), std::string(full, kept)) << size;
    ASSERT_EQ(b[kept], '\0') << size;
    for (size_t i = size; i < sizeof b; ++i) ASSERT_EQ(b[i], 0x7E) << "size " << size << " byte " << i;
  }
}

TEST(StrSnprintf, SixtyFourBitConversions) {
  EXPECT_EQ(fmt("%I64u", static_cast<unsigned long long>(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(fmt("%I64d", static_cast<long long>(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(fmt("%I64x", 0xDEADBEEFCAFEBABEULL), "deadbeefcafebabe");
  EXPECT_EQ(fmt("%020I64u|%-6I64d|", 12345ULL, -3LL), "00000000000000012345|-3    |");
  // Arguments after a 64-bit one are still read from the right place.
  EXPECT_EQ(fmt("%I64u %d %s", 1ULL << 40, 7, "x"), "1099511627776 7 x");
  EXPECT_EQ(fmt("%I32d %I32u", -5, 4000000000u), "-5 4000000000");
}

TEST(StrSnprintf, Utf16Text) {
  EXPECT_EQ(fmt("[%S]", u16(u"plain")), "[plain]");
  EXPECT_EQ(fmt("%S", u16(u"h\u00e9llo \u20ac \U0001F600")), "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(fmt("%S|", u16(u"\xD800x")), "\xEF\xBF\xBDx|");  // a lone surrogate
  EXPECT_EQ(fmt("%S", static_cast<utf16_ptr>(nullptr)), "(null)");
  EXPECT_EQ(fmt("%6S|%-6S|", u16(u"ab"), u16(u"cd")), "    ab|cd    |");
  // A precision bounds what is read: the text need not be terminated.
  const char16_t unterminated[3] = {u'x', u'y', u'z'};
  EXPECT_EQ(fmt("%.3S|%.1S", u16(unterminated), u16(unterminated)), "xyz|x");
}

TEST(StrSnprintf, StandardConversionsMatchTheCLibrary) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {fmt("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {fmt("%x %X %o %#x", 255u, 255u, 8u, 255u), "ff FF 10 0xff"},
      {fmt("%hhd %hu", 300, 70000), "44 4464"},
      {fmt("%ld %lld %llu", -1L, -2LL, 3ULL), "-1 -2 3"},
      {fmt("%zu %td", static_cast<size_t>(99), static_cast<ptrdiff_t>(-9)), "99 -9"},
      {fmt("%*d|%-*d|%.*s", 4, 1, 3, 2, 2, "abcdef"), "   1|2  |ab"},
      {fmt("%*d|", -4, 5), "5   |"},
      {fmt("%.2f %e %g", 3.14159, 1.0, 0.0001), "3.14 1.000000e+00 0.0001"},
      {fmt("%c%c %3c", 'o', 'k', '!'), "ok   !"},
      {fmt("%s %s", static_cast<const char*>(nullptr), "x"), "(null) x"},
      {fmt("%p %p", static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1234)), "0x0 0x1234"},
      {fmt("100%% %d", 1), "100% 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StrSnprintf, OddFormatsAreHarmless) {
  int written = 77;
  EXPECT_EQ(fmt("ab%ncd", &written), "abcd");
  EXPECT_EQ(written, 77);  // %n never writes
  EXPECT_EQ(fmt("a%yb %d", 5), "a%yb 5");  // unknown: copied, no argument used
  EXPECT_EQ(fmt("tail %d %", 1), "tail 1 %");
}

TEST(StrSnprintf, HugeWidthIsCappedNotFatal) {
  char buf[16];
  const char* volatile huge = "%99999999999d";
  int32_t n = str_snprintf(buf, sizeof buf, huge, 1);
  EXPECT_GT(n, 1000);
  EXPECT_LE(n, 1 << 20);
  EXPECT_EQ(std::strlen(buf), sizeof buf - 1);
  const char* volatile no_format = nullptr;
  EXPECT_EQ(str_snprintf(buf, sizeof buf, no_format, 0), 0);
  EXPECT_STREQ(buf, "");
}

TEST(StrSnprintf, LongTextsWholeWhenTheBufferAllows) {
  std::string big(200000, 'q');
  std::string out(big.size() + 10, '\0');
  EXPECT_EQ(str_snprintf(out.data(), out.size(), "<%s>", big.c_str()), 200002);
  EXPECT_EQ(out.c_str(), "<" + big + ">");
}

}  // namespace
