// The "Process Creation" message, its upload and the loaders of the two
// sibling plug-ins.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/os.h"
#include "pipeline/stage.h"
#include "pipeline/stages.h"
#include "pipeline/upload.h"
#include "fake_host.h"
#include "pipeline_fixture.h"

namespace pipeline_test {
namespace {

// The host this file's messages come from: every header field at an edge
// of what the message carries.
kivtest::FakeHost upload_host() {
  kivtest::FakeHost host;
  host.host_uuid = "uuid-1";
  host.ip_list = "10.0.0.2,192.168.1.5";
  host.seq_id = 18446744073709551615ull;
  host.timestamp = 1766462400123ull;
  return host;
}
kivtest::FakeHost& g_sent = kivtest::fake_host();

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// The returned pointer owns the tree and is null when the text is not valid JSON, which callers
// check.
json_ptr parse(const std::string& text) { return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete); }

// Walks the children in document order, so comparing the list checks the order of the keys as well
// as their presence.
std::vector<std::string> keys(const cJSON* object) {
  std::vector<std::string> out;
  for (const cJSON* it = object->child; it != nullptr; it = it->next) out.emplace_back(it->string);
  return out;
}

class UploadTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    kivtest::use_fake_host(upload_host());
  }

  // Puts the tag into the text fields, so a value taken from the wrong ancestor shows up. The path
  // also holds backslashes and quotes: tag a gives C:\a\"a".exe.
  void record(int i, int32_t pid, int32_t ppid, const std::string& tag) {
    process_info& r = records()[i];
    r.pid = pid;
    r.ppid = ppid;
    r.guid = proc_guid(pid, ppid);
    PUT(r.path, "C:\\" + tag + "\\\"" + tag + "\".exe");
    PUT(r.cmdline, tag + " --arg");
    PUT(r.md5, "0123456789abcdef0123456789abcdef");
    PUT(r.user_name, "user_" + tag);
    PUT(r.cur_path, "C:\\cwd_" + tag);
    PUT(r.app_type, "type_" + tag);
    r.login_id = 999;
    r.login_type = 2;
  }
  // The uploaded object and its inner message of the one text sent.
  void sent(json_ptr& outer, json_ptr& inner) {
    // Expects exactly one text, so a test that sends again must clear g_sent.texts first. A failed
    // ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(g_sent.texts.size(), 1u);
    outer = parse(g_sent.texts[0]);
    ASSERT_NE(outer, nullptr) << g_sent.texts[0];
    // The message is a string that itself contains JSON, hence the second parse.
    const cJSON* message = cJSON_GetObjectItemCaseSensitive(outer.get(), "message");
    ASSERT_TRUE(cJSON_IsString(message));
    inner = parse(message->valuestring);
    ASSERT_NE(inner, nullptr);
  }
};

TEST_F(UploadTest, KeysTypesAndOrderOfBothObjects) {
  record(0, 100, 50, "self");
  record(1, 50, 8, "parent");
  record(2, 8, 6, "grand");
  record(3, 6, 0, "great");
  // 1 is the result of a successful upload too; -1 is kept for a message that could not be built.
  EXPECT_EQ(proc_upload_info_build(records()), 1);
  json_ptr outer(nullptr, cJSON_Delete), inner(nullptr, cJSON_Delete);
  sent(outer, inner);

  EXPECT_EQ(keys(outer.get()), (std::vector<std::string>{"send_time", "send_timestamp", "host_uuid", "host_ip",
                                                          "ip_list", "seq_id", "app_name", "message"}));
  EXPECT_STREQ(cJSON_GetObjectItem(outer.get(), "send_time")->valuestring, "2026-12-23 04:00:00");
  EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(outer.get(), "send_timestamp")));
  EXPECT_EQ(cJSON_GetObjectItem(outer.get(), "send_timestamp")->valuedouble, 1766462400123.0);
  EXPECT_STREQ(cJSON_GetObjectItem(outer.get(), "seq_id")->valuestring, "18446744073709551615");
  EXPECT_STREQ(cJSON_GetObjectItem(outer.get(), "ip_list")->valuestring, "10.0.0.2,192.168.1.5");
  EXPECT_STREQ(cJSON_GetObjectItem(outer.get(), "app_name")->valuestring, "tarn-windows");

  EXPECT_EQ(keys(inner.get()),
            (std::vector<std::string>{"record_time", "record_timestamp", "event_id", "event_name", "process_id",
                                      "process_guid", "process_path", "process_md5", "process_cmd_line",
                                      "process_user_name", "current_dir", "logon_id", "logon_type", "parent_pid",
                                      "parent_pguid", "parent_ppath", "parent_pmd5", "parent_pcmd_line",
                                      "parent_puser_name", "parent_papp_type", "proc_trees"}));
  const cJSON* m = inner.get();
  EXPECT_STREQ(cJSON_GetObjectItem(m, "event_id")->valuestring, "PROCESS_CREATION");
  EXPECT_STREQ(cJSON_GetObjectItem(m, "event_name")->valuestring, "Process Creation");
  EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(m, "process_id")));
  EXPECT_EQ(cJSON_GetObjectItem(m, "process_id")->valueint, 100);
  // The guid has the parent pid in the upper 32 bits and the pid in the lower: 50 * 4294967296 +
  // 100 = 214748364900.
  EXPECT_STREQ(cJSON_GetObjectItem(m, "process_guid")->valuestring, "214748364900");
  EXPECT_STREQ(cJSON_GetObjectItem(m, "process_path")->valuestring, "C:\\self\\\"self\".exe");
  EXPECT_STREQ(cJSON_GetObjectItem(m, "current_dir")->valuestring, "C:\\cwd_self");
  EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(m, "logon_type")));
  EXPECT_EQ(cJSON_GetObjectItem(m, "logon_type")->valueint, 2);
  EXPECT_EQ(cJSON_GetObjectItem(m, "logon_id")->valueint, 999);
  EXPECT_EQ(cJSON_GetObjectItem(m, "parent_pid")->valueint, 50);
  EXPECT_STREQ(cJSON_GetObjectItem(m, "parent_papp_type")->valuestring, "type_parent");
  // The application type is sent for the parent and for the tree entries, but not for the process
  // itself.
  EXPECT_EQ(cJSON_GetObjectItem(m, "process_app_type"), nullptr);

  const cJSON* trees = cJSON_GetObjectItem(m, "proc_trees");
  ASSERT_TRUE(cJSON_IsArray(trees));
  // The tree starts at the grandparent: records 2 and 3 are in it, nearest first, while the
  // process and its parent have keys of their own.
  ASSERT_EQ(cJSON_GetArraySize(trees), 2);
  const cJSON* first = cJSON_GetArrayItem(trees, 0);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"process_id", "process_guid", "process_path", "process_md5",
                                                    "process_cmd_line", "process_user_name", "process_app_type"}));
  EXPECT_EQ(cJSON_GetObjectItem(first, "process_id")->valueint, 8);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(trees, 1), "process_id")->valueint, 6);

  EXPECT_EQ(g_process_context.exec_upload.get(), 1u);
  EXPECT_EQ(g_process_context.exec_upload_err.get(), 0u);
}

TEST_F(UploadTest, BackslashesAndQuotesAreEscapedTwice) {
  record(0, 100, 0, "a");
  ASSERT_EQ(proc_upload_info_build(records()), 1);
  ASSERT_EQ(g_sent.texts.size(), 1u);
  // The path C:\a\"a".exe: once escaped C:\\a\\\"a\".exe, twice as below.
  EXPECT_NE(g_sent.texts[0].find(R"(C:\\\\a\\\\\\\"a\\\".exe)"), std::string::npos) << g_sent.texts[0];
  // The quotes that belong to the inner object's own syntax are escaped once, by the outer object
  // alone; those inside its values are escaped twice.
  EXPECT_NE(g_sent.texts[0].find(R"("message":"{\"record_time\":)"), std::string::npos);
}

// The message as cJSON makes and prints it: both objects built of items,
// the inner one printed and carried as the string "message" of the outer.
// The stage writes its text in one pass; it must be these very bytes.
std::string cjson_message(const process_info* recs) {
  auto add_text = [](cJSON* o, const char* key, const std::string& value) {
    cJSON_AddItemToObject(o, key, cJSON_CreateString(value.c_str()));
  };
  auto add_number = [](cJSON* o, const char* key, double value) {
    cJSON_AddItemToObject(o, key, cJSON_CreateNumber(value));
  };
  auto add_process = [&](cJSON* o, const process_info& r) {
    add_number(o, "process_id", r.pid);
    add_text(o, "process_guid", std::to_string(r.guid));
    add_text(o, "process_path", r.path);
    add_text(o, "process_md5", r.md5);
    add_text(o, "process_cmd_line", r.cmdline);
    add_text(o, "process_user_name", r.user_name);
  };
  cJSON* message = cJSON_CreateObject();
  add_text(message, "record_time", g_sent.time);
  add_number(message, "record_timestamp", static_cast<double>(g_sent.timestamp));
  add_text(message, "event_id", "PROCESS_CREATION");
  add_text(message, "event_name", "Process Creation");
  add_process(message, recs[0]);
  add_text(message, "current_dir", recs[0].cur_path);
  add_number(message, "logon_id", recs[0].login_id);
  add_number(message, "logon_type", recs[0].login_type);
  if (recs[1].pid != 0) {
    add_number(message, "parent_pid", recs[1].pid);
    add_text(message, "parent_pguid", std::to_string(recs[1].guid));
    add_text(message, "parent_ppath", recs[1].path);
    add_text(message, "parent_pmd5", recs[1].md5);
    add_text(message, "parent_pcmd_line", recs[1].cmdline);
    add_text(message, "parent_puser_name", recs[1].user_name);
    add_text(message, "parent_papp_type", recs[1].app_type);
  }
  cJSON* tree = cJSON_CreateArray();
  for (int i = 2; i < kEventRecordCount && recs[i].pid != 0; ++i) {
    cJSON* node = cJSON_CreateObject();
    add_process(node, recs[i]);
    add_text(node, "process_app_type", recs[i].app_type);
    cJSON_AddItemToArray(tree, node);
  }
  cJSON_AddItemToObject(message, "proc_trees", tree);
  char* inner = cJSON_PrintUnformatted(message);
  cJSON* upload = cJSON_CreateObject();
  add_text(upload, "send_time", g_sent.time);
  add_number(upload, "send_timestamp", static_cast<double>(g_sent.timestamp));
  add_text(upload, "host_uuid", g_sent.host_uuid);
  add_text(upload, "host_ip", g_sent.host_ip);
  add_text(upload, "ip_list", g_sent.ip_list);
  add_text(upload, "seq_id", std::to_string(g_sent.seq_id));
  add_text(upload, "app_name", "tarn-windows");
  add_text(upload, "message", inner);
  cJSON_free(inner);
  char* outer = cJSON_PrintUnformatted(upload);
  std::string text = outer;
  cJSON_free(outer);
  cJSON_Delete(upload);
  cJSON_Delete(message);
  return text;
}

TEST_F(UploadTest, TheTextIsByteForByteWhatCJsonPrints) {
  std::string controls;
  for (char c = 1; c < 32; ++c) controls += c;
  struct Case {
    const char* name;
    int ancestors;        // records after the new process (0: no parent)
    std::string text;     // put into every text field of every record
    int32_t pid;
    uint32_t login_id;
    uint64_t timestamp;
    uint64_t seq_id;
  };
  const Case cases[] = {
      {"plain", 2, "plain text", 100, 999, 1766462400123ull, 77},
      {"no parent", 0, "x", 1, 0, 0, 0},
      {"parent only", 1, "", 2147483647, 4294967295u, 1ull, 18446744073709551615ull},
      {"every record", kEventRecordCount - 1, "deep", 4194304, 2147483648u, 9007199254740993ull, 5},
      {"escapes", 3, "q\"b\\s/\b\f\n\r\t end", 42, 7, 1798086044933ull, 1},
      {"control bytes", 2, controls + "\x7f", 43, 1, 123456789012345678ull, 2},
      {"non-ASCII and broken UTF-8", 2, "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xff\xc3 \xed\xa0\x80", 44,
       3, 99, 3},
      {"JSON-looking", 2, "{\"a\":[1,2],\"u\":\"\\u0041\"}", 45, 4, 5, 6},
      {"negative pid", 1, "neg", -5, 0, 1766462400123ull, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kEventRecordCount; ++i) proc_info_reset(&records()[i]);
    for (int i = 0; i <= c.ancestors; ++i) {
      process_info& r = records()[i];
      r.pid = c.pid - i;
      r.ppid = c.pid - i - 1;
      r.guid = i == 0 ? c.seq_id ^ 0xF0F0F0F0F0F0F0F0ull : proc_guid(r.pid, r.ppid);
      const std::string text = c.text + (i % 2 == 0 ? "" : std::to_string(i));
      PUT(r.path, "/p/" + text);
      PUT(r.cmdline, text + " --arg");
      PUT(r.md5, text.substr(0, 32));
      PUT(r.user_name, text.substr(0, 32));
      PUT(r.cur_path, "/cwd/" + text);
      PUT(r.app_type, text);
      r.login_id = c.login_id;
      r.login_type = c.login_id / 2;
    }
    if (c.ancestors == 0) records()[1].pid = 0;
    g_sent.texts.clear();
    g_sent.timestamp = c.timestamp;
    g_sent.seq_id = c.seq_id;
    g_sent.host_uuid = "uuid \"quoted\" \\ tab\t";
    ASSERT_EQ(proc_upload_info_build(records()), 1);
    ASSERT_EQ(g_sent.texts.size(), 1u);
    EXPECT_EQ(g_sent.texts[0], cjson_message(records()));
  }
}

TEST_F(UploadTest, NoParentKeysWithoutParentAndEmptyTreeWithoutGrandparent) {
  record(0, 100, 0, "a");
  ASSERT_EQ(proc_upload_info_build(records()), 1);
  json_ptr outer(nullptr, cJSON_Delete), inner(nullptr, cJSON_Delete);
  sent(outer, inner);
  // rfind with position 0 can match only at the start of the key, so this is a prefix test.
  for (const auto& key : keys(inner.get())) EXPECT_NE(key.rfind("parent_", 0), 0u) << key;
  EXPECT_EQ(keys(inner.get()).back(), "proc_trees");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(inner.get(), "proc_trees")), 0);

  g_sent.texts.clear();
  record(1, 0, 0, "x");
  // Record 1 now has a pid and record 2 is still empty: the parent keys appear, and proc_trees
  // stays as an empty array instead of being left out.
  records()[1].pid = 50;
  ASSERT_EQ(proc_upload_info_build(records()), 1);
  sent(outer, inner);
  EXPECT_NE(cJSON_GetObjectItem(inner.get(), "parent_pid"), nullptr);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(inner.get(), "proc_trees")), 0);
}

TEST_F(UploadTest, UploadFailuresAreCountedAtTheirLevels) {
  record(0, 100, 0, "a");
  struct Case {
    int32_t result;
    int level;
  };
  // The level changes between -99 and -100: results down to -99 are logged at level 3, -100 and
  // -101 at level 1.
  for (const Case c : {Case{-5, 3}, Case{-99, 3}, Case{-100, 1}, Case{-101, 1}}) {
    log.clear();
    kiv_test_clock_advance_msec(1000);  // past the line limit of the one before
    g_sent.result = c.result;
    // A refused upload does not change the stage's result; it shows only in the log and in
    // exec_upload_err.
    EXPECT_EQ(proc_upload_info_build(records()), 1);
    EXPECT_TRUE(log.contains_at(c.level, "proc_pipe_building", "upload2mgr failed.[" + std::to_string(c.result) + "]"))
        << c.result;
  }
  EXPECT_EQ(g_process_context.exec_upload_err.get(), 4u);
  EXPECT_EQ(g_process_context.exec_upload.get(), 0u);
}

// The host-state plug-in's texts go out as valid UTF-8 (its bytes that are
// not become U+FFFD), each cut at a whole character to its field: the
// uuid to 128 bytes, the address to 64, the list to 4096, the time to 31.
TEST_F(UploadTest, HostStateTextsGoOutAsValidUtf8CutAtWholeCharacters) {
  os_set_text_encoding(text_encoding::utf8);  // Linux: the same either way
  const std::string fffd = "\xef\xbf\xbd", e_acute = "\xc3\xa9", euro = "\xe2\x82\xac";
  std::string e_acutes;
  for (int i = 0; i < 200; ++i) e_acutes += e_acute;
  const std::string uuid = "uuid-\xff\xfe" + e_acutes;                 // 5 + 2 replaced + 58 whole of 200
  const std::string ip = "10.0.0.1\xc0\x80" + std::string(100, 'x');  // an overlong NUL
  const std::string list = std::string(4094, 'a') + euro + "\xed\xa0\x80,10.0.0.9";  // the euro sign parted
  g_sent.time = "2026-12-23 04:00:0" + euro + euro + euro + euro + "\x80\x80";  // all 32 bytes, unterminated
  g_sent.host_uuid = uuid.c_str();
  g_sent.host_ip = ip.c_str();
  g_sent.ip_list = list.c_str();
  record(0, 100, 0, "a");
  const int32_t built = proc_upload_info_build(records());
  os_set_text_encoding(text_encoding::ansi);
  EXPECT_EQ(built, 1);
  json_ptr outer(nullptr, cJSON_Delete), inner(nullptr, cJSON_Delete);
  sent(outer, inner);
  ASSERT_NE(inner, nullptr);
  auto text_of = [&](const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(outer.get(), key);
    return cJSON_IsString(item) ? std::string(item->valuestring) : std::string("(missing)");
  };
  std::string uuid_out = "uuid-" + fffd + fffd;
  for (int i = 0; i < 58; ++i) uuid_out += e_acute;
  EXPECT_EQ(text_of("host_uuid"), uuid_out);
  EXPECT_EQ(text_of("host_ip"), "10.0.0.1" + fffd + fffd + std::string(50, 'x'));
  const std::string list_out = text_of("ip_list");
  EXPECT_TRUE(list_out == std::string(4094, 'a')) << list_out.size() << " bytes";
  EXPECT_EQ(text_of("send_time"), "2026-12-23 04:00:0" + euro + euro + euro + euro);
  const cJSON* record_time = cJSON_GetObjectItemCaseSensitive(inner.get(), "record_time");
  ASSERT_TRUE(cJSON_IsString(record_time));
  EXPECT_EQ(std::string(record_time->valuestring), text_of("send_time"));
}

// A refusal that the default level does not write (-5, a trace line) must
// not hide the failure line of a missing upload plug-in right after it.
TEST_F(UploadTest, AHiddenTraceFailureDoesNotHideTheFailureLineAfterIt) {
  record(0, 100, 0, "a");
  for (const int32_t missing : {-101, -100}) {
    kiv_test_clock_advance_msec(1000);
    log.clear();
    g_sent.result = -5;
    EXPECT_EQ(proc_upload_info_build(records()), 1);
    g_sent.result = missing;
    EXPECT_EQ(proc_upload_info_build(records()), 1);
    EXPECT_TRUE(log.contains_at(1, "proc_pipe_building", "upload2mgr failed.[" + std::to_string(missing) + "]"))
        << missing;
  }
}

TEST_F(UploadTest, HeaderFailureUploadsNothing) {
  record(0, 100, 0, "a");
  g_sent.header_result = -3;
  EXPECT_EQ(proc_upload_info_build(records()), -1);
  EXPECT_TRUE(log.contains_at(1, "proc_pipe_building", "get header fail"));
  EXPECT_TRUE(log.contains("format node: 0 fail"));
  EXPECT_TRUE(g_sent.texts.empty());
  EXPECT_EQ(g_process_context.exec_upload.get() + g_process_context.exec_upload_err.get(), 0u);
  EXPECT_EQ(g_process_context.no_header_events.get(), 1u) << "the event is counted where it stopped";
}

// Refused uploads and a missing header repeat at every event while their
// cause lasts: each is counted, and the log gets the first line, then one
// a second saying how many were left out.
TEST_F(UploadTest, RepeatedFailuresAreCountedAndTheirLinesLimited) {
  record(0, 100, 0, "a");
  g_sent.result = -100;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(proc_upload_info_build(records()), 1);
  g_sent.header_result = -3;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(proc_upload_info_build(records()), -1);
  EXPECT_EQ(g_process_context.exec_upload_err.get(), 1000u);
  EXPECT_EQ(g_process_context.no_header_events.get(), 1000u);
  for (const char* line : {"upload2mgr failed.[-100]", "get header fail", "format node: 0 fail"}) {
    EXPECT_EQ(log.count(line), 1u) << line;
  }
  kiv_test_clock_advance_msec(1000);
  EXPECT_EQ(proc_upload_info_build(records()), -1);
  g_sent.header_result = 0;
  EXPECT_EQ(proc_upload_info_build(records()), 1);
  EXPECT_TRUE(log.contains_at(1, "proc_pipe_building", "(999 like this left out) upload2mgr failed.[-100]"));
  EXPECT_TRUE(log.contains_at(1, "proc_pipe_building", "(999 like this left out) get header fail"));
  EXPECT_TRUE(log.contains("(999 like this left out) format node: 0 fail"));
}

// cJSON's allocator failing at the n-th allocation, for every n until the
// message is built: each path gives a defined result and leaks nothing.
size_t g_alloc_left = 0;
// Once the count is used up, all later allocations fail as well, not just one: with 3, three
// succeed and the fourth and those after it return null.
void* failing_malloc(size_t size) {
  if (g_alloc_left == 0) return nullptr;
  --g_alloc_left;
  return std::malloc(size);
}

TEST_F(UploadTest, EveryAllocationFailureIsHandled) {
  record(0, 100, 50, "a");
  record(1, 50, 8, "b");
  record(2, 8, 0, "c");
  bool sent_once = false;
  // Allows one more allocation each round and ends at the first message sent. 400 is only a bound
  // that keeps the loop finite, and sent_once afterwards proves that it was enough.
  for (size_t n = 0; n < 400 && !sent_once; ++n) {
    g_sent.texts.clear();
    g_alloc_left = n;
    // With a malloc of its own, cJSON does not use realloc, so growing the print buffer also goes
    // through failing_malloc.
    cJSON_Hooks hooks{failing_malloc, std::free};
    cJSON_InitHooks(&hooks);
    const int32_t result = proc_upload_info_build(records());
    // The hooks are global to cJSON. They are reset before the checks, whose own parsing would
    // otherwise run out of allocations.
    cJSON_InitHooks(nullptr);
    EXPECT_TRUE(result == -1 || result == 1) << n;
    if (!g_sent.texts.empty()) {
      sent_once = true;
      json_ptr outer(nullptr, cJSON_Delete), inner(nullptr, cJSON_Delete);
      sent(outer, inner);  // a message that went out is complete
      // 13 keys of the process, 7 of its parent and proc_trees make 21. A smaller number would
      // mean that a failed allocation had silently dropped a key.
      EXPECT_EQ(keys(inner.get()).size(), 21u);
    }
  }
  EXPECT_TRUE(sent_once);
}

TEST_F(UploadTest, StageCountsEveryEventThatReachesIt) {
  stream_pipe* stage = stream_pipe_init("proc_upload_info_build");
  ASSERT_NE(stage, nullptr);
  stage->filter = proc_upload_info_build;
  stage->data = records();
  record(0, 100, 0, "a");
  stream_pipe_receive(stage);
  stream_pipe_receive(stage);
  EXPECT_EQ(stage->filter_count.load(), 2);
  // The stage counts any nonzero filter result as a miss, and this filter returns 1 on success, so
  // both counters rise together.
  EXPECT_EQ(stage->filter_miss.load(), 2);
  free(stage);
}

// ---- the loaders, with the stand-ins copied into a program directory ----

// The file of a stand-in next to the test binary, whatever the OS names it.
std::filesystem::path built_library(const std::string& stem) {
  char dir[1024];
  // Looks in the directory that "@" stands for at the time of the call. The result is an empty
  // path if the transform fails or no file with either suffix exists.
  if (dirutils_path_transform("@", dir, sizeof(dir)) != 0) return {};
  for (const char* suffix : {".so", ".dll"}) {
    std::filesystem::path p = std::filesystem::path(dir) / (stem + suffix);
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

class LoaderTest : public PipelineTest {
 protected:
  void SetUp() override {
    // Found before the program directory moves to the temporary one.
    host_state_ = built_library("mur_host_state.3");
    upload_ = built_library("mur_upload2mgr.2");
    kivbase_ = built_library("libkivbase");
    PipelineTest::SetUp();
    // Names nobody ships, so the missing plug-ins are truly missing even
    // though the real ones sit next to the test binary.
    upload_loaders_files_for_test("mur_absent_hs.3.dll", "mur_absent_up.2.dll");
    // From here on the loaders look in an empty directory, so a test decides by its copies which
    // libraries can be found.
    dir_ = std::make_unique<kivtest::TempProgramDir>();
    // Copied only if it was found as a separate library; its absence is no failure here, while
    // copy() itself fails on an empty path.
    if (!kivbase_.empty()) copy(kivbase_, kivbase_.filename().string());
  }
  void TearDown() override {
    // The file names are set outside the fixture and would otherwise carry over into later tests.
    upload_loaders_files_for_test(nullptr, nullptr);
    dir_.reset();
    PipelineTest::TearDown();
  }
  void copy(const std::filesystem::path& from, const std::string& as) {
    ASSERT_FALSE(from.empty());
    std::filesystem::copy_file(from, std::filesystem::path(dir_->bin()) / as);
  }
  // Appends the extension instead of replacing it, because the ".3" of a stem such as
  // mur_absent_hs.3 would itself be taken for an extension and lost.
  static std::string as_name(const std::filesystem::path& like, const std::string& stem) {
    return stem + like.extension().string();
  }
  // Parent pid 0, so the message has no parent keys and an empty tree.
  void record0() { event(100, 0, "C:\\a.exe", "a"); }
  std::filesystem::path host_state_, upload_, kivbase_;
  std::unique_ptr<kivtest::TempProgramDir> dir_;
};

TEST_F(LoaderTest, MissingPlugInsGiveMinusHundredAndAreTriedAgain) {
  log_ctm_header header{};
  EXPECT_EQ(log_header_get(&header), -100);
  EXPECT_TRUE(log.contains_at(0, "host_state_utils", "load host state module failed, errno: "));
  EXPECT_EQ(upload2mgr_call("x", 1), -100);
  EXPECT_TRUE(log.contains_at(0, "upload2mgr", "load upload2mgr module failed, errno: "));

  // A library without the export is refused the same way: each stand-in
  // under the other's name.
  copy(upload_, as_name(upload_, "mur_absent_hs.3"));
  copy(host_state_, as_name(host_state_, "mur_absent_up.2"));
  log.clear();
  EXPECT_EQ(log_header_get(&header), -100);
  EXPECT_TRUE(log.contains_at(0, "host_state_utils", "load host_state symbol: get_log_ctm_header_util failed, errno: "));
  EXPECT_EQ(upload2mgr_call("x", 1), -100);
  EXPECT_TRUE(log.contains_at(0, "upload2mgr", "load upload2mgr _upload2mgr symbol failed, errno: "));

  // Tried again at the next need: the real plug-ins load.
  copy(host_state_, as_name(host_state_, "mur_retry_hs.3"));
  upload_loaders_files_for_test("mur_retry_hs.3.dll", nullptr);
  EXPECT_EQ(log_header_get(&header), 0);
  EXPECT_EQ(header.seq_id, 1u);
}

TEST_F(LoaderTest, EventWithoutHostStateUploadsNothingAndCountsNothing) {
  record0();
  EXPECT_EQ(proc_upload_info_build(records()), -1);
  EXPECT_TRUE(log.contains("load host state module failed"));
  EXPECT_TRUE(log.contains("get header fail"));
  EXPECT_EQ(g_process_context.exec_upload.get() + g_process_context.exec_upload_err.get(), 0u);
  EXPECT_EQ(g_process_context.no_header_events.get(), 1u);
}

TEST_F(LoaderTest, EventWithoutUploadPlugInLogsTheTextAndCountsAnError) {
  // Only the header library is present: the message can be built and logged, and the upload alone
  // fails with -100.
  copy(host_state_, as_name(host_state_, "mur_absent_hs.3"));
  record0();
  EXPECT_EQ(proc_upload_info_build(records()), 1);
  EXPECT_TRUE(log.contains_at(3, "proc_pipe_building", "send msg \n{\"send_time\":"));
  EXPECT_TRUE(log.contains_at(1, "proc_pipe_building", "upload2mgr failed.[-100]"));
  EXPECT_EQ(g_process_context.exec_upload_err.get(), 1u);
}

TEST_F(LoaderTest, StandInsTogetherSpoolOneLinePerEvent) {
  copy(host_state_, as_name(host_state_, "mur_absent_hs.3"));
  copy(upload_, as_name(upload_, "mur_absent_up.2"));
  record0();
  EXPECT_EQ(proc_upload_info_build(records()), 1);
  EXPECT_EQ(proc_upload_info_build(records()), 1);
  EXPECT_EQ(g_process_context.exec_upload.get(), 2u);
  const std::string spool = dir_->read_file("var/spool/upload2mgr.jsonl");
  // One newline per event means that the JSON is written without line breaks of its own, which
  // lets the spool be split into lines.
  ASSERT_EQ(std::count(spool.begin(), spool.end(), '\n'), 2) << spool;
  const std::string first = spool.substr(0, spool.find('\n'));
  json_ptr outer = parse(first);
  ASSERT_NE(outer, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItem(outer.get(), "seq_id")->valuestring, "1");
  // Skips the first line and its newline. The newline left at the end does no harm, since
  // cJSON_Parse does not object to text after the value.
  json_ptr second = parse(spool.substr(first.size() + 1));
  ASSERT_NE(second, nullptr);
  // The sequence number goes from 1 to 2, so the second event got a header of its own and not a
  // reused one.
  EXPECT_STREQ(cJSON_GetObjectItem(second.get(), "seq_id")->valuestring, "2");
}

}  // namespace
}  // namespace pipeline_test
