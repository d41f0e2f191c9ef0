// UTF-16 to the ANSI code page: the size bound and characters of the code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "os/os.h"

namespace {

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
    char* out = wide_to_ansi_dup(reinterpret_cast<const uint16_t*>(c.in.c_str()), &cut);
    ASSERT_NE(out, nullptr) << c.in.size();
    EXPECT_EQ(std::string(out), std::string(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(c.length)));
    EXPECT_EQ(cut, c.cut) << c.in.size();
    free(out);
  }
  const wchar_t accented[] = L"caf\u00e9";
  char expected[16];
  ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, accented, -1, expected, sizeof(expected), nullptr, nullptr), 0);
  char* out = wide_to_ansi_dup(reinterpret_cast<const uint16_t*>(accented));
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, expected);
  free(out);
  EXPECT_EQ(wide_to_ansi_dup(nullptr), nullptr);
}

}  // namespace
