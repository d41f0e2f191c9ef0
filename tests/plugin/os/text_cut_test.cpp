// The cut of texts at whole characters, the same on every OS: UTF-8, a
// code page of one or two bytes a character (with a lead-byte rule of the
// test's own), and the copy into a field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/os.h"

namespace {

const std::string kE = "\xc3\xa9";             // two bytes
const std::string kEuro = "\xe2\x82\xac";      // three
const std::string kFace = "\xf0\x9f\x98\x80";  // four

struct Cut {
  const char* name;
  std::string text;
  size_t max_bytes;
  size_t length;
};

TEST(Utf8WholePrefix, NeverEndsInsideACharacter) {
  const Cut cases[] = {
      {"empty", "", 0, 0},
      {"fits", "abc", 3, 3},
      {"ascii is cut at the bound", "abcd", 2, 2},
      {"two-byte character across the bound", "a" + kE, 2, 1},
      {"two-byte character ending at the bound", "a" + kE + "b", 3, 3},
      {"three-byte character across the bound", "ab" + kEuro, 3, 2},
      {"three-byte character one short", "ab" + kEuro, 4, 2},
      {"three-byte character ending at the bound", "ab" + kEuro + "c", 5, 5},
      {"four-byte character at the start", kFace + "x", 3, 0},
      {"four-byte character ending at the bound", kFace + "x", 4, 4},
      {"bound zero", kE, 0, 0},
      {"a text that fits is not touched", "ab\xe2\x82", 4, 4},
      {"bytes that start no sequence are characters", "\xff\xfe" "abc", 3, 3},
      {"stray continuation bytes are characters", "a\x80\x80" "b", 2, 2},
      {"lead byte without its continuations is a character", "\xe2" "abcd", 4, 4},
      {"overlong form counts byte by byte", "\xc0\xaf" "x", 2, 2},
      {"lead byte whose sequence would pass the bound is left out", "ab\xe2" "xyz", 3, 2},
  };
  for (const Cut& c : cases) {
    EXPECT_EQ(utf8_whole_prefix(c.text.c_str(), c.max_bytes), c.length) << c.name;
  }
  EXPECT_EQ(utf8_whole_prefix(nullptr, 8), 0u);
}

// A text without a terminator is read no further than the byte after the
// bound (a heap block of exactly that size, so a sanitizer sees a byte more).
TEST(Utf8WholePrefix, ReadsNoFurtherThanOneBytePastTheBound) {
  std::string text = "u";
  for (int i = 0; i < 16; ++i) text += kE;  // 33 bytes: the bound of 32 falls inside the last
  std::vector<char> unterminated(text.begin(), text.end());
  EXPECT_EQ(utf8_whole_prefix(unterminated.data(), 32), 31u);
  std::vector<char> pair(kE.begin(), kE.end());
  EXPECT_EQ(utf8_whole_prefix(pair.data(), 1), 0u);
}

// Lead bytes of a double-byte code page laid out as Shift_JIS lays them out
// (0x81-0x9F, 0xE0-0xFC); any byte may trail, a lead byte's value too.
bool test_lead(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }
bool no_lead(unsigned char) { return false; }

TEST(CodePageWholePrefix, NeverPartsALeadByteFromItsTrail) {
  const Cut cases[] = {
      {"fits", "ab", 5, 2},
      {"single bytes are cut at the bound", "abcd", 3, 3},
      {"pair across the bound", "a\x82\xa0", 2, 1},
      {"pair ending at the bound", "a\x82\xa0" "b", 3, 3},
      {"pair at the start across the bound", "\x82\xa0", 1, 0},
      {"trail with a lead byte's value ends a pair", "\x82\x82\x82\x82" "x", 3, 2},
      {"trail with a lead byte's value, bound after the pairs", "\x82\x82\x82\x82" "x", 4, 4},
      {"a text that fits may end in a lone lead byte", "ab\x82", 3, 3},
  };
  for (const Cut& c : cases) {
    EXPECT_EQ(code_page_whole_prefix(c.text.c_str(), c.max_bytes, test_lead), c.length) << c.name;
  }
  EXPECT_EQ(code_page_whole_prefix("a\x82\xa0", 2, no_lead), 2u);
  EXPECT_EQ(code_page_whole_prefix(nullptr, 2, test_lead), 0u);
  std::vector<char> unterminated = {'a', '\x82', '\xa0', 'b'};
  EXPECT_EQ(code_page_whole_prefix(unterminated.data(), 3, test_lead), 3u);
}

class TextCopyWhole : public ::testing::Test {
 protected:
  // UTF-8 on every OS (Linux has nothing else).
  void SetUp() override { os_set_text_encoding(text_encoding::utf8); }
  void TearDown() override { os_set_text_encoding(text_encoding::ansi); }
};

TEST_F(TextCopyWhole, CopiesWhatFitsAndCutsTheRestAtACharacter) {
  struct Case {
    const char* name;
    const char* text;
    size_t field_size;
    std::string out;
  };
  const std::string user = std::string(30, 'u') + kE;  // 32 bytes
  const Case cases[] = {
      {"fills the field to its terminator", user.c_str(), 33, user},
      {"one byte too long, cut inside the last character", user.c_str(), 32, std::string(30, 'u')},
      {"shorter", "ab", 33, "ab"},
      {"empty", "", 4, ""},
      {"null text", nullptr, 4, ""},
      {"field of the terminator alone", "ab", 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> field(c.field_size, '#');
    text_copy_whole(field.data(), field.size(), c.text);
    EXPECT_EQ(std::string(field.data()), c.out) << c.name;
  }
  text_copy_whole(nullptr, 8, "ignored");
  char untouched = '#';
  text_copy_whole(&untouched, 0, "ab");
  EXPECT_EQ(untouched, '#');
}

}  // namespace
