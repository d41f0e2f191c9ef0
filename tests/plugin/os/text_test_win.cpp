// UTF-16 to the ANSI code page: the size bound and characters of the code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "os/os.h"

namespace {

// The two tests cover UTF-16 conversion under the two encoding settings, the first relying on the
// ANSI default and the second switching to UTF-8 and back. Both expect at most 1022 bytes and a
// flag that tells whether text was lost. The casts to uint16_t work for wchar_t too because it has
// 16 bits on Windows.
TEST(WideToAnsi, KeepsTheLongestPrefixThatFits) {
  struct Case {
    std::u16string in;
    size_t length;
    bool cut;
  };
  const Case cases[] = {{u"", 0, false},
                        {u"cmd /c dir", 10, false},
                        {std::u16string(1022, u'a'), 1022, false},
                        {std::u16string(1023, u'a'), 1022, true},
                        {std::u16string(131072, u'a'), 1022, true}};
  for (const Case& c : cases) {
    bool cut = !c.cut;
    char* out = wide_to_text_dup(reinterpret_cast<const uint16_t*>(c.in.c_str()), &cut);
    ASSERT_NE(out, nullptr) << c.in.size();
    // Copying UTF-16 units into chars gives the right expectation only because these inputs are
    // ASCII.
    EXPECT_EQ(std::string(out), std::string(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(c.length)));
    EXPECT_EQ(cut, c.cut) << c.in.size();
    free(out);
  }
  const wchar_t accented[] = L"caf\u00e9";
  char expected[16];
  // The byte for the accented letter depends on the machine's code page, so the expected text
  // comes from the system and is not written out.
  ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, accented, -1, expected, sizeof(expected), nullptr, nullptr), 0);
  char* out = wide_to_text_dup(reinterpret_cast<const uint16_t*>(accented));
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, expected);
  free(out);
  EXPECT_EQ(wide_to_text_dup(nullptr), nullptr);
}

// With text_encoding utf8, UTF-16 becomes UTF-8 (unpaired surrogates
// U+FFFD), cut at a whole character, and the narrow texts of the ANSI code
// page are converted too.
TEST(WideToUtf8, ConvertsEverythingAndCutsAtWholeCharacters) {
  os_set_text_encoding(text_encoding::utf8);
  struct Case {
    std::u16string in;
    std::string out;
    bool cut;
  };
  const std::string a(1022, 'a');
  // The last two cases would need 1021 + 2 = 1023 and 1020 + 4 = 1024 bytes, so the final
  // character is dropped whole and 1021 and 1020 bytes stay.
  const Case cases[] = {
      {u"\u65e5\u672c\u8a9e \u00fcn\u00ef", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xc3\xbcn\xc3\xaf", false},
      {std::u16string(u"x") + char16_t(0xD800) + u"y", "x\xef\xbf\xbdy", false},
      {std::u16string(1021, u'a') + u"\u00fc", a.substr(0, 1021), true},
      {std::u16string(1020, u'a') + u"\U0001F600", a.substr(0, 1020), true},
  };
  for (const Case& c : cases) {
    bool cut = !c.cut;
    char* out = wide_to_text_dup(reinterpret_cast<const uint16_t*>(c.in.c_str()), &cut);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), c.out);
    EXPECT_EQ(cut, c.cut);
    free(out);
  }
  char ansi[16];
  // Makes the narrow input in the machine's own code page. The exact UTF-8 expected below needs a
  // code page that has both accented letters.
  ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, L"\u00fcn\u00ef.exe", -1, ansi, sizeof(ansi), nullptr, nullptr), 0);
  char* image = narrow_to_text_dup(ansi);
  ASSERT_NE(image, nullptr);
  EXPECT_STREQ(image, "\xc3\xbcn\xc3\xaf.exe");
  free(image);
  // Besides restoring the default for later tests, this shows that the same narrow bytes come back
  // unchanged under the ANSI setting.
  os_set_text_encoding(text_encoding::ansi);
  image = narrow_to_text_dup(ansi);
  ASSERT_NE(image, nullptr);
  EXPECT_STREQ(image, ansi);
  free(image);
}

}  // namespace
