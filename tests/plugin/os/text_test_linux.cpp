// UTF-16 to UTF-8 on Linux: pairs, unpaired surrogates and the size bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "os/os.h"

namespace {

struct Case {
  const char* name;
  std::u16string in;
  std::string out;
  bool cut;
};

TEST(WideToAnsi, ConvertsAndKeepsTheLongestPrefixOfWholeCharacters) {
  const std::u16string pad(1021, u'a');
  const std::string a(1022, 'a');
  const Case cases[] = {
      {"ascii", u"cmd.exe /c dir", "cmd.exe /c dir", false},
      {"empty", u"", "", false},
      {"two and three bytes", u"h\u00e9 \u65e5", "h\xc3\xa9 \xe6\x97\xa5", false},
      {"surrogate pair", u"\U0001F600!", "\xf0\x9f\x98\x80!", false},
      {"1022 bytes fit", std::u16string(1022, u'a'), a, false},
      {"1023 bytes are cut to 1022", std::u16string(1023, u'a'), a, true},
      {"128 KiB are cut to 1022", std::u16string(131072, u'a'), a, true},
      {"two-byte character ending at 1022", pad.substr(0, 1020) + u"\u00e9", a.substr(0, 1020) + "\xc3\xa9", false},
      {"two-byte character ending at 1023 is left out", pad + u"\u00e9", a.substr(0, 1021), true},
      {"surrogate pair across the limit is left out whole", pad.substr(0, 1020) + u"\U0001F600", a.substr(0, 1020),
       true},
  };
  for (const Case& c : cases) {
    bool cut = !c.cut;
    char* out = wide_to_ansi_dup(reinterpret_cast<const uint16_t*>(c.in.c_str()), &cut);
    ASSERT_NE(out, nullptr) << c.name;
    EXPECT_EQ(std::string(out), c.out) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
    free(out);
  }
  EXPECT_EQ(wide_to_ansi_dup(nullptr), nullptr);
}

}  // namespace
