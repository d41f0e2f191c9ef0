// UTF-16 to UTF-8 on Linux: pairs, unpaired surrogates and the size bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "os/os.h"

namespace {

// Each test runs a conversion over a table of inputs whose expected bytes are written out by hand,
// and checks both the text and whether it was cut. wide_to_text_dup and narrow_to_text_dup return
// heap strings that the test frees; wide_to_text_dup keeps at most 1022 bytes, while
// utf8_valid_field writes into the caller's buffer and is bound by its size.
struct Case {
  const char* name;
  std::u16string in;
  std::string out;
  bool cut;
};

TEST(WideToAnsi, ConvertsAndKeepsTheLongestPrefixOfWholeCharacters) {
  // Padding for the cases around the limit: 1020 letters and a two-byte character make 1022 and
  // fit, while 1021 and the same character make 1023, so the character is dropped.
  const std::u16string pad(1021, u'a');
  const std::string a(1022, 'a');
  const Case cases[] = {
      {"ascii", u"cmd.exe /c dir", "cmd.exe /c dir", false},
      {"empty", u"", "", false},
      {"two and three bytes", u"h\u00e9 \u65e5", "h\xc3\xa9 \xe6\x97\xa5", false},
      {"surrogate pair", u"\U0001F600!", "\xf0\x9f\x98\x80!", false},
      {"lone high surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xef\xbf\xbd" "b", false},
      {"lone low surrogate", std::u16string(u"a") + char16_t(0xDC00), "a\xef\xbf\xbd", false},
      {"high surrogate at the end", std::u16string(u"a") + char16_t(0xDBFF), "a\xef\xbf\xbd", false},
      {"1022 bytes fit", std::u16string(1022, u'a'), a, false},
      {"1023 bytes are cut to 1022", std::u16string(1023, u'a'), a, true},
      {"128 KiB are cut to 1022", std::u16string(131072, u'a'), a, true},
      {"two-byte character ending at 1022", pad.substr(0, 1020) + u"\u00e9", a.substr(0, 1020) + "\xc3\xa9", false},
      {"two-byte character ending at 1023 is left out", pad + u"\u00e9", a.substr(0, 1021), true},
      {"surrogate pair across the limit is left out whole", pad.substr(0, 1020) + u"\U0001F600", a.substr(0, 1020),
       true},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so the check passes only if the call writes
    // the flag.
    bool cut = !c.cut;
    char* out = wide_to_text_dup(reinterpret_cast<const uint16_t*>(c.in.c_str()), &cut);
    ASSERT_NE(out, nullptr) << c.name;
    EXPECT_EQ(std::string(out), c.out) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
    free(out);
  }
  EXPECT_EQ(wide_to_text_dup(nullptr), nullptr);
}

// Bytes meant as UTF-8: well-formed sequences are kept, every other byte
// becomes U+FFFD; a field too small keeps whole characters.
TEST(Utf8Valid, ReplacesEachByteOfAnIllFormedSequence) {
  // U+FFFD in UTF-8. One bad byte thus grows to three, and the output can be longer than the
  // input.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"a\x80", "a" + r},
      {"\xff\xfe", r + r},
      {"\xc0\xaf", r + r},                  // overlong
      {"\xe0\x80\xaf", r + r + r},          // overlong
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xe6\x97", r + r},                  // cut short
      {"\xe6\x97x", r + r + "x"},
  };
  for (const Case& c : cases) {
    char field[64];
    EXPECT_EQ(utf8_valid_field(c.in.data(), c.in.size(), field, sizeof(field)), text_fit::whole) << c.in;
    EXPECT_EQ(std::string(field), c.out) << c.in;
  }
  // The full result would be two letters, three bytes for the replacement and the terminating
  // null, six in all, so the replacement is left out whole.
  char small[5];
  EXPECT_EQ(utf8_valid_field("ab\xff", 3, small, sizeof(small)), text_fit::cut);
  EXPECT_STREQ(small, "ab");
  char* copy = narrow_to_text_dup("img\xff.bin");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy), "img" + r + ".bin");
  free(copy);
}

// Texts are UTF-8 on Linux whatever the setting: the ansi setting does not
// make the cut a byte cut.
TEST(TextWholePrefix, IsUtf8InEitherSetting) {
  for (text_encoding encoding : {text_encoding::ansi, text_encoding::utf8}) {
    os_set_text_encoding(encoding);
    EXPECT_EQ(os_text_whole_prefix("a\xc3\xa9", 2), 1u);
    EXPECT_EQ(os_text_whole_prefix("a\xc3\xa9", 3), 3u);
  }
  os_set_text_encoding(text_encoding::ansi);
}

}  // namespace
