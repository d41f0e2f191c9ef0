// With text_encoding utf8 the records' paths are UTF-8; the MD5 of such an
// image is still taken, as long as the ANSI code page can name its path.
#include <windows.h>

#include "md5_fixture.h"
#include "os/os.h"

namespace md5test {
namespace {

std::string utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

class Md5Utf8Path : public Md5Test {
 protected:
  void SetUp() override {
    Md5Test::SetUp();
    os_set_text_encoding(text_encoding::utf8);
  }
  void TearDown() override {
    os_set_text_encoding(text_encoding::ansi);
    for (const std::wstring& f : files_) DeleteFileW(f.c_str());
    Md5Test::TearDown();
  }
  std::string make(const std::wstring& name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + name;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    WriteFile(h, "abc", 3, &done, nullptr);
    CloseHandle(h);
    files_.push_back(path);
    return utf8(path);
  }
  std::vector<std::wstring> files_;
};

TEST_F(Md5Utf8Path, PathTheCodePageCanNameIsHashed) {
  // Whether the code page has these letters decides what is expected.
  const std::wstring name = L"md5_\u00fcn\u00ef_" + std::to_wstring(GetCurrentProcessId()) + L".bin";
  BOOL lossy = FALSE;
  char probe[64];
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.c_str(), -1, probe, sizeof(probe), nullptr, &lossy);
  const std::string path = make(name);
  char md5[33] = {};
  uint32_t new_file = 0;
  if (lossy) {
    EXPECT_EQ(get_md5_info(path.c_str(), md5, sizeof(md5), &new_file), -1);
  } else {
    EXPECT_EQ(get_md5_info(path.c_str(), md5, sizeof(md5), &new_file), 0);
    EXPECT_STREQ(md5, k_md5_abc);
    EXPECT_EQ(new_file, 1u);
  }
}

TEST_F(Md5Utf8Path, PathTheCodePageCannotNameGetsNoMd5AndNothingIsCached) {
  const std::string path = make(L"md5_\u65e5\u672c_" + std::to_wstring(GetCurrentProcessId()) + L".bin");
  char md5[33] = {};
  uint32_t new_file = 0;
  kivtest::LogCapture log;
  EXPECT_EQ(get_md5_info(path.c_str(), md5, sizeof(md5), &new_file), -1);
  EXPECT_STREQ(md5, "");
  EXPECT_EQ(new_file, 0u);
  EXPECT_EQ(xhash_count(g_process_context.md5_hash), 0u);
  EXPECT_TRUE(log.contains("stat " + path + " failed!"));
}

}  // namespace
}  // namespace md5test
