// INI files: lookups, comments, blanks, trimming, duplicates, bad handles.
#include <gtest/gtest.h>

#include <string>

#include "kivbase.h"
#include "test_support.h"

namespace {

class IniTest : public testing::Test {
 protected:
  void TearDown() override { ini_file_free(h_); }
  ini_handle_t* load(const std::string& text) {
    dir_.write_file("config/t.ini", text);
    h_ = ini_file_load(dir_.path("config/t.ini").c_str());
    return h_;
  }
  const char* get(const char* section, const char* key) { return ini_file_get(h_, section, key); }

  kivtest::TempProgramDir dir_;
  ini_handle_t* h_ = nullptr;
};

TEST_F(IniTest, FindsValuesAndNothingElse) {
  ASSERT_NE(load("; leading comment\n"
                 "# another comment\n"
                 "\n"
                 "[common]\n"
                 "  process_hash_size   =   4096  \n"
                 "\tname=cap process\t\n"
                 "empty =\n"
                 "\n"
                 "[ black_process ]\n"
                 "a.exe = 1\r\n"
                 "; a.exe = commented out\n"
                 "# b.exe = 2\n"
                 "a.exe = 3\n"),
            nullptr);
  struct Case {
    const char* section;
    const char* key;
    const char* want;  // null: not found
  } cases[] = {
      {"common", "process_hash_size", "4096"},  // blanks around key and value trimmed
      {"common", "name", "cap process"},        // inner blanks kept
      {"common", "empty", ""},
      {"black_process", "a.exe", "3"},  // the last duplicate wins, CR of CRLF dropped
      {"black_process", "b.exe", nullptr},  // commented out
      {"common", "missing", nullptr},
      {"missing", "name", nullptr},
      {"black_process", "process_hash_size", nullptr},  // keys belong to their section
  };
  for (const Case& c : cases) {
    const char* v = get(c.section, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr) << c.section << "/" << c.key;
    } else {
      ASSERT_NE(v, nullptr) << c.section << "/" << c.key;
      EXPECT_STREQ(v, c.want) << c.section << "/" << c.key;
    }
  }
}

TEST_F(IniTest, BadHandlesAndArgumentsGiveNull) {
  EXPECT_EQ(ini_file_get(nullptr, "common", "x"), nullptr);
  ini_file_free(nullptr);
  EXPECT_EQ(ini_file_load(nullptr), nullptr);
  EXPECT_EQ(ini_file_load(dir_.path("config/none.ini").c_str()), nullptr);
  ASSERT_NE(load("[s]\nk=v\n"), nullptr);
  EXPECT_EQ(get(nullptr, "k"), nullptr);
  EXPECT_EQ(get("s", nullptr), nullptr);
  EXPECT_STREQ(get("s", "k"), "v");
}

TEST_F(IniTest, EmptyFileAndGarbageLinesLoad) {
  ASSERT_NE(load(""), nullptr);
  EXPECT_EQ(get("s", "k"), nullptr);
  ini_file_free(h_);
  ASSERT_NE(load("no equals sign here\n[s\n[t]\nk = v\n= value without key\n"), nullptr);
  EXPECT_STREQ(get("t", "k"), "v");
}

}  // namespace
