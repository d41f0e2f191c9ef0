// dirutils_path_transform: the "@" forms, normalisation, the size limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kivbase.h"
#include "paths.h"
#include "test_support.h"

namespace {

const char kSep = std::filesystem::path::preferred_separator == L'\\' ? '\\' : '/';

// "/"-written relative text in the platform's separators.
std::string native(std::string s) {
  for (char& c : s) {
    if (c == '/') c = kSep;
  }
  return s;
}

std::string transform(const std::string& in, uint32_t size = 260) {
  std::string out(size, '#');
  int32_t rc = dirutils_path_transform(in.c_str(), out.data(), size);
  if (rc != 0) {
    EXPECT_EQ(out[0], '\0') << in;
    return "<error>";
  }
  return out.c_str();
}

// The program directory as the transform writes it.
std::string normal(const std::string& p) {
  return kivbase::normalize_path(p, kSep == '\\', kSep);
}

TEST(PathTransform, AtStandsForTheProgramDirectory) {
  kivtest::TempProgramDir dir;
  const std::string bin = normal(dir.bin());
  const std::string root = normal(dir.root());
  EXPECT_EQ(transform("@"), bin);
  EXPECT_EQ(transform("@/"), bin);
  EXPECT_EQ(transform("@/../config/x.ini"), root + native("/config/x.ini"));
  EXPECT_EQ(transform("@/../var/log/agent/cap_process"), root + native("/var/log/agent/cap_process"));
  EXPECT_EQ(transform("@/a/./b//c/../d/"), bin + native("/a/b/d"));
  EXPECT_EQ(transform("@x"), bin + native("/x"));
  // Read at every call.
  kivtest::set_env("KIV_PROGRAM_DIR", dir.root().c_str());
  EXPECT_EQ(transform("@/conf"), root + native("/conf"));
}

TEST(PathTransform, WithoutTheVariableItIsTheExecutablesDirectory) {
  kivtest::TempProgramDir dir;  // restores the variable afterwards
  kivtest::unset_env("KIV_PROGRAM_DIR");
  std::string d = transform("@");
  ASSERT_NE(d, "<error>");
  namespace fs = std::filesystem;
  EXPECT_TRUE(fs::exists(fs::path(d) / "test_base") || fs::exists(fs::path(d) / "test_base.exe")) << d;
}

TEST(PathTransform, PathsWithoutAtAreNormalisedToo) {
  kivtest::TempProgramDir dir;
  const std::string root = normal(dir.root());
  EXPECT_EQ(transform(dir.root() + "/x/../y//./z"), root + native("/y/z"));
  EXPECT_EQ(transform("a/./b/../../../c"), native("../c"));
  EXPECT_EQ(transform("."), ".");
}

TEST(PathTransform, ResultMustFitTheSize) {
  kivtest::TempProgramDir dir;
  const std::string root = normal(dir.root());
  ASSERT_LT(root.size(), 200u);
  // Exactly 259 bytes fit 260 (with the terminator); 260 bytes do not.
  std::string fits = root + kSep + std::string(258 - root.size(), 'f');
  ASSERT_EQ(fits.size(), 259u);
  EXPECT_EQ(transform(fits), fits);
  EXPECT_EQ(transform(fits + "g"), "<error>");
  // The limit applies to the result, not the input: ".." can bring it back under.
  std::string longer_input = fits + kSep + "extra" + kSep + "..";
  EXPECT_EQ(transform(longer_input), fits);
  // Through "@" as well.
  std::string rel(258 - normal(dir.bin()).size(), 'a');
  EXPECT_EQ(transform("@/" + rel).size(), 259u);
  EXPECT_EQ(transform("@/" + rel + "a"), "<error>");
  // Small sizes.
  EXPECT_EQ(transform("ab", 3), "ab");
  EXPECT_EQ(transform("ab", 2), "<error>");
}

TEST(PathTransform, BadArguments) {
  char out[8] = "xxxxxxx";
  EXPECT_EQ(dirutils_path_transform(nullptr, out, sizeof out), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(dirutils_path_transform("", out, sizeof out), -1);
  EXPECT_EQ(dirutils_path_transform("a", nullptr, 260), -1);
  out[0] = 'x';
  EXPECT_EQ(dirutils_path_transform("a", out, 0), -1);
  EXPECT_EQ(out[0], 'x');  // size 0: nothing written
}

// The normalisation of both path styles, on either platform.
TEST(PathNormalise, BothStyles) {
  struct Case {
    bool windows;
    const char* in;
    const char* want;
  } cases[] = {
      {false, "/a/b/../../..", "/"},
      {false, "/", "/"},
      {false, "//a///b", "/a/b"},
      {false, "./a//b/", "a/b"},
      {false, "a/../..", ".."},
      {false, "../x/../y", "../y"},
      {false, "a\\b", "a\\b"},  // a backslash is a name character here
      {false, "", "."},
      {true, "C:\\a\\..\\..\\b", "C:\\b"},
      {true, "C:/a/b/", "C:\\a\\b"},
      {true, "c:\\", "c:\\"},
      {true, "C:a\\..\\b", "C:b"},
      {true, "\\\\srv\\share\\x\\..\\y", "\\\\srv\\share\\y"},
      {true, "\\\\srv\\share\\..\\..", "\\\\srv\\share"},
      {true, "//srv/share/z", "\\\\srv\\share\\z"},
      {true, "\\a/b\\..", "\\a"},
      {true, "a\\b/c", "a\\b\\c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kivbase::normalize_path(c.in, c.windows, c.windows ? '\\' : '/'), c.want)
        << (c.windows ? "windows: " : "posix: ") << c.in;
  }
}

}  // namespace
