// UTF-16 to UTF-8 on Linux: pairs, unpaired surrogates and the size bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "os/os.h"

namespace {

struct Case {
  const char* name;
  std::u16string in;
  const char* out;  // null: the conversion fails
};

TEST(WideToAnsi, ConvertsOrFails) {
  const std::u16string pad1021(1021, u'a');
  const Case cases[] = {
      {"ascii", u"cmd.exe /c dir", "cmd.exe /c dir"},
      {"empty", u"", ""},
      {"two and three bytes", u"h\u00e9 \u65e5", "h\xc3\xa9 \xe6\x97\xa5"},
      {"surrogate pair", u"\U0001F600!", "\xf0\x9f\x98\x80!"},
      {"lone high surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", nullptr},
      {"lone low surrogate", std::u16string(u"a") + char16_t(0xDC00), nullptr},
      {"high surrogate at the end", std::u16string(u"a") + char16_t(0xDBFF), nullptr},
      {"1022 bytes fit", std::u16string(1022, u'a'), "=1022"},
      {"1023 bytes do not", std::u16string(1023, u'a'), nullptr},
      {"two-byte character ending at 1022", pad1021.substr(0, 1020) + u"\u00e9", "=1022"},
      {"two-byte character ending at 1023", pad1021 + u"\u00e9", nullptr},
  };
  for (const Case& c : cases) {
    char* out = wide_to_ansi_dup(reinterpret_cast<const uint16_t*>(c.in.c_str()));
    if (c.out == nullptr) {
      EXPECT_EQ(out, nullptr) << c.name;
    } else if (c.out[0] == '=') {
      ASSERT_NE(out, nullptr) << c.name;
      EXPECT_EQ(std::string(out).size(), static_cast<size_t>(std::atoi(c.out + 1))) << c.name;
    } else {
      ASSERT_NE(out, nullptr) << c.name;
      EXPECT_STREQ(out, c.out) << c.name;
    }
    free(out);
  }
  EXPECT_EQ(wide_to_ansi_dup(nullptr), nullptr);
}

}  // namespace
