// The path of a record names its file in the configured encoding: with utf8
// every file the system can name gets its MD5, whatever letters the ANSI
// code page lacks; with ansi the path is in the code page.
#include <windows.h>

#include <iterator>
#include <string>
#include <vector>

#include "md5_fixture.h"
#include "os/os.h"
#include "reference_md5.h"

namespace md5test {
namespace {

std::string utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring from_ansi(const std::string& text) {
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

class Md5TextPath : public Md5Test {
 protected:
  void TearDown() override {
    os_set_text_encoding(text_encoding::ansi);
    // The program directory's removal does not take the \\?\ form.
    for (auto it = long_paths_.rbegin(); it != long_paths_.rend(); ++it) {
      if (!RemoveDirectoryW(it->c_str())) DeleteFileW(it->c_str());
    }
    Md5Test::TearDown();  // removes the other files with the program directory
  }

  // Writes `content` to files\<sub>\<name> (the directory made with the wide
  // API) and gives the file's UTF-16 path.
  std::wstring make(const std::wstring& sub, const std::wstring& name, const std::string& content) const {
    std::wstring parent = from_ansi(dir.path("files"));
    CreateDirectoryW(parent.c_str(), nullptr);
    std::wstring folder = parent + L"\\" + sub;
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring path = folder + L"\\" + name;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &done, nullptr);
    CloseHandle(h);
    return path;
  }

  // Hashed once, stored in the table and the database under the same text,
  // then served without being hashed again.
  void expect_hashed_and_cached(const std::string& path, const std::string& content) {
    const std::string expected = kivtest::reference_md5(content);
    answer first = ask(path);
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.md5, expected);
    EXPECT_EQ(first.new_file, 1u);

    md5_info* entry = nullptr;
    char md5[33] = {};
    ASSERT_EQ(md5_hash_search(path.c_str(), md5, sizeof(md5), &entry), 0);
    EXPECT_EQ(std::string(md5), expected);
    db_row row = read_row(path);
    EXPECT_TRUE(row.found);
    EXPECT_EQ(row.md5, expected);

    answer second = ask(path);
    EXPECT_EQ(second.rc, 0);
    EXPECT_EQ(second.md5, expected);
    EXPECT_EQ(second.new_file, 0u);
  }

  std::vector<std::wstring> long_paths_;  // made by the test, removed deepest first
};

TEST_F(Md5TextPath, Utf8PathIsHashedWhateverTheCodePageHolds) {
  struct path_case {
    const wchar_t* sub;
    const wchar_t* name;
  };
  // Letters a Western code page has; a directory of CJK letters it lacks; a
  // letter beyond the BMP (a surrogate pair in UTF-16).
  const path_case cases[] = {
      {L"latin", L"\u00fcn\u00ef.bin"},
      {L"\u65e5\u672c\u8a9e", L"a.exe"},
      {L"\u4e2d\u6587", L"\U0001F600.exe"},
  };
  open_db();
  os_set_text_encoding(text_encoding::utf8);
  int n = 0;
  for (const path_case& c : cases) {
    SCOPED_TRACE(utf8(c.sub) + "\\" + utf8(c.name));
    const std::string content = "content " + std::to_string(++n);
    expect_hashed_and_cached(utf8(make(c.sub, c.name, content)), content);
  }
  EXPECT_EQ(xhash_count(g_process_context.md5_hash), std::size(cases));
}

TEST_F(Md5TextPath, Utf8PathLongerThanARecordsFieldIsHashed) {
  // Beyond MAX_PATH, so named in the \\?\ form; more UTF-16 units than a
  // record's path field holds.
  std::wstring path = L"\\\\?\\" + from_ansi(dir.path("files"));
  CreateDirectoryW(path.c_str(), nullptr);
  for (int i = 0; i < 5; ++i) {
    path += L"\\" + std::wstring(240, static_cast<wchar_t>(0x4e00 + i));
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    long_paths_.push_back(path);
  }
  path += L"\\a.exe";
  ASSERT_GT(path.size(), 1100u);
  const std::string content = "long";
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  long_paths_.push_back(path);
  DWORD done = 0;
  WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &done, nullptr);
  CloseHandle(h);
  open_db();
  os_set_text_encoding(text_encoding::utf8);
  expect_hashed_and_cached(utf8(path), content);
}

TEST_F(Md5TextPath, Utf8PathThatIsNoUtf8GetsNoMd5) {
  // What a lenient conversion would make of the bad bytes: a file that must
  // not be taken for the path.
  make(L"bad", L"\uFFFD\uFFFD.exe", "abc");
  os_set_text_encoding(text_encoding::utf8);
  // A lone continuation byte and a byte that never occurs in UTF-8.
  const std::string path = dir.path("files") + "\\bad\\\x80\xff.exe";
  kivtest::LogCapture log;
  answer a = ask(path);
  EXPECT_EQ(a.rc, -1);
  EXPECT_EQ(a.md5, "");
  EXPECT_EQ(a.new_file, 0u);
  EXPECT_EQ(xhash_count(g_process_context.md5_hash), 0u);
  EXPECT_TRUE(log.contains("stat " + path + " failed!"));
}

TEST_F(Md5TextPath, AnsiPathIsInTheCodePage) {
  const std::string name = non_ascii_name();
  if (name.empty()) GTEST_SKIP() << "the ANSI code page has no non-ASCII letters";
  open_db();
  const std::string content = "code page";
  make(from_ansi(name), L"a.exe", content);
  expect_hashed_and_cached(dir.path("files") + "\\" + name + "\\a.exe", content);
}

}  // namespace
}  // namespace md5test
