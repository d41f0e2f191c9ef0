// Whatever bytes a process's image path, command line and directory hold on
// Linux, the uploaded text is valid JSON in valid UTF-8: records read by the
// real reader from a /proc tree the test makes, then uploaded.
#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

#include "os/os.h"
#include "os/reader_linux.h"
#include "pipeline/stages.h"
#include "pipeline/upload.h"
#include "fake_host.h"
#include "fake_proc_tree.h"
#include "pipeline_fixture.h"
#include "process/system_read.h"

namespace pipeline_test {
namespace {

// A host that tells no addresses.
kivtest::FakeHost text_host() {
  kivtest::FakeHost host;
  host.host_ip = "";
  host.ip_list = "";
  return host;
}
std::vector<std::string>& g_texts = kivtest::fake_host().texts;

// Well-formed UTF-8 by the table of well-formed byte sequences of the
// Unicode standard (3.9, table 3-7).
bool well_formed_utf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = s[i];
    // Tests the byte k places after the lead, bounds included. The check against n comes first, so
    // a sequence cut short fails without reading past the end: for "\xe6\x97", in(2, ...) asks 0 +
    // 2 < 2.
    auto in = [&](size_t k, unsigned lo, unsigned hi) { return i + k < n && s[i + k] >= lo && s[i + k] <= hi; };
    size_t len = 0;
    // Leads 0x80 to 0xC1 and 0xF5 to 0xFF match no branch. The narrower second-byte ranges refuse
    // overlong forms after E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
    if (b <= 0x7F) len = 1;
    else if (b >= 0xC2 && b <= 0xDF && in(1, 0x80, 0xBF)) len = 2;
    else if (b == 0xE0 && in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF)) len = 3;
    else if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF)) len = 3;
    else if (b == 0xED && in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF)) len = 3;
    else if (b == 0xF0 && in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) len = 4;
    else if (b >= 0xF1 && b <= 0xF3 && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) len = 4;
    else if (b == 0xF4 && in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) len = 4;
    else return false;
    i += len;
  }
  return true;
}

TEST(WellFormedUtf8, RefusesWhatStrictParsersRefuse) {
  for (const char* bad : {"\xff", "a\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe6\x97"}) {
    EXPECT_FALSE(well_formed_utf8(bad)) << bad;
  }
  EXPECT_TRUE(well_formed_utf8("h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"));
}

class UploadTextTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    kivtest::use_fake_host(text_host());
  }

  void make(uint32_t pid, uint32_t ppid, const std::string& cmdline, const std::string& exe, const std::string& cwd) {
    proc_.file(pid, "stat", std::to_string(pid) + " (a) S " + std::to_string(ppid));
    proc_.file(pid, "cmdline", cmdline);
    proc_.file(pid, "status", "Uid:\t0\t0\t0\t0\n");
    proc_.link(pid, "exe", exe);
    proc_.link(pid, "cwd", cwd);
  }

  kivtest::FakeProcTree proc_;
};

TEST_F(UploadTextTest, InvalidBytesInEveryTextGiveAStrictlyValidMessage) {
  // A stray continuation byte, an invalid lead byte, an overlong '/', an
  // encoded surrogate and a sequence cut short, in every text.
  const std::string bad = "a\x80" "b\xff" "c\xc0\xaf" "d\xed\xa0\x80" "e\xe6\x97";
  // The explicit length 5 keeps both NULs, which a plain C string would lose. The first separates
  // two arguments and is read back as a space; the last only ends the list and leaves no trailing
  // space.
  make(300, 200, "run" + bad + std::string("\0--x\0", 5), "/opt/img" + bad, "/home/dir" + bad);
  make(200, 1, "parent" + bad + std::string("\0", 1), "/opt/parent" + bad, "/");
  // Record 0 is the process and record 1 its parent, whose path is later expected as
  // "parent_ppath".
  for (int i = 0; i < 2; ++i) {
    records()[i].pid = i == 0 ? 300 : 200;
    ASSERT_EQ(system_read_process(os_real_reader(), records()[i].pid, &records()[i]), 0) << i;
  }
  // Each bad byte became U+FFFD.
  const std::string fffd = "\xef\xbf\xbd";
  // Replacement goes byte by byte, not once per broken sequence: 1 + 1 + 2 + 3 + 2 gives nine
  // U+FFFD.
  const std::string fixed = "a" + fffd + "b" + fffd + "c" + fffd + fffd + "d" + fffd + fffd + fffd + "e" + fffd + fffd;
  EXPECT_EQ(std::string(records()[0].path), "/opt/img" + fixed);
  EXPECT_EQ(std::string(records()[0].cmdline), "run" + fixed + " --x");
  EXPECT_EQ(std::string(records()[0].cur_path), "/home/dir" + fixed);

  ASSERT_EQ(proc_upload_info_build(records()), 1);
  ASSERT_EQ(g_texts.size(), 1u);
  const std::string& line = g_texts[0];
  EXPECT_TRUE(well_formed_utf8(line));
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> outer(cJSON_Parse(line.c_str()), cJSON_Delete);
  ASSERT_NE(outer, nullptr);
  // The message is JSON text held as a string inside the outer JSON, so it is parsed a second
  // time. This pointer belongs to outer, which must stay alive while it is used.
  const cJSON* message = cJSON_GetObjectItemCaseSensitive(outer.get(), "message");
  ASSERT_TRUE(cJSON_IsString(message));
  EXPECT_TRUE(well_formed_utf8(message->valuestring));
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> inner(cJSON_Parse(message->valuestring), cJSON_Delete);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(std::string(cJSON_GetObjectItemCaseSensitive(inner.get(), "current_dir")->valuestring),
            "/home/dir" + fixed);
  EXPECT_EQ(std::string(cJSON_GetObjectItemCaseSensitive(inner.get(), "parent_ppath")->valuestring),
            "/opt/parent" + fixed);
}

// Linux writes UTF-8 whatever the encoding setting: with the default one
// too, the host-state plug-in's bytes are made valid.
TEST_F(UploadTextTest, HostStateTextIsValidUtf8WithTheDefaultEncoding) {
  ASSERT_EQ(os_text_encoding(), text_encoding::ansi);
  const std::string bad = "host\xff\xc0\xaf\xed\xa0\x80id\xe6\x97";
  kivtest::fake_host().host_uuid = bad.c_str();
  records()[0].pid = 300;
  PUT(records()[0].path, "/opt/img");
  const int32_t built = proc_upload_info_build(records());
  kivtest::fake_host().host_uuid = "uuid";
  ASSERT_EQ(built, 1);
  ASSERT_EQ(g_texts.size(), 1u);
  EXPECT_TRUE(well_formed_utf8(g_texts[0]));
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_NE(g_texts[0].find("\"host_uuid\":\"host" + fffd + fffd + fffd + fffd + fffd + fffd + "id" + fffd + fffd + "\""),
            std::string::npos)
      << g_texts[0];
}

}  // namespace
}  // namespace pipeline_test
