// The "Process Creation" message over arbitrary records: a chain of 1 to 16
// records with any pids, guids and logon values, and texts of any bytes put
// into their fields the way the readers fill them (made valid UTF-8, cut at
// a whole character to the field), and host header texts of any bytes.
//
// Oracle: the uploaded text is well-formed UTF-8, parses with cJSON, its
// "message" string parses too, and every key the message promises is there
// with its value: each text as it stands in the record, the host texts made
// valid UTF-8 and cut at a whole character to their fields (128, 64 and
// 4096 bytes), each number exact,
// guids as decimal texts, the parent keys only with a parent, one tree node
// per further record.
#include <cjson/cJSON.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cap_process_api.h"
#include "core/context.h"
#include "fuzz_support.h"
#include "pipeline/stages.h"
#include "pipeline/upload_testing.h"
#include "plugin_fixture.h"
#include "process/processes.h"

namespace {

std::vector<std::string> g_uploads;
std::string g_uuid, g_ip, g_ip_list, g_time;
uint64_t g_seq = 0, g_timestamp = 0;

int32_t fake_header(log_ctm_header* header) {
  std::snprintf(header->time, sizeof(header->time), "%s", g_time.c_str());
  header->seq_id = g_seq;
  header->timestamp = g_timestamp;
  header->host_uuid = g_uuid.c_str();
  header->host_ip = g_ip.c_str();
  header->ip_list = g_ip_list.c_str();
  return 0;
}

int32_t fake_upload(int32_t, const char* text, uint32_t length, int32_t) {
  FUZZ_CHECK(std::strlen(text) == length, "the length handed over is not the text's");
  g_uploads.emplace_back(text, length);
  return 0;
}

template <size_t N>
void fill(char (&field)[N], FuzzedDataProvider& in) {
  const std::string text = fuzz::field_text(in.ConsumeRandomLengthString(N + 16), N);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

const cJSON* item(const cJSON* object, const char* key) {
  const cJSON* it = cJSON_GetObjectItemCaseSensitive(object, key);
  FUZZ_CHECK(it != nullptr, "key %s missing", key);
  return it;
}

void expect_text(const cJSON* object, const char* key, const std::string& want) {
  const cJSON* it = item(object, key);
  FUZZ_CHECK(cJSON_IsString(it) && want == it->valuestring, "key %s: not the record's text", key);
}

// cJSON prints a number with 15 significant digits when that reads back
// within a relative DBL_EPSILON, so numbers of 16 digits and more come back
// that close, not exact; every smaller one is exact.
void expect_number(const cJSON* object, const char* key, double want) {
  const cJSON* it = item(object, key);
  FUZZ_CHECK(cJSON_IsNumber(it), "key %s: not a number", key);
  const double got = it->valuedouble;
  const bool exact = std::fabs(want) < 1e15;
  FUZZ_CHECK(exact ? got == want : std::fabs(got - want) <= std::fabs(want) * DBL_EPSILON, "key %s: %.17g, want %.17g",
             key, got, want);
}

void expect_process(const cJSON* object, const process_info& r, const char* pid, const char* guid,
                    const char* path, const char* md5, const char* cmdline, const char* user) {
  expect_number(object, pid, r.pid);
  expect_text(object, guid, std::to_string(r.guid));
  expect_text(object, path, r.path);
  expect_text(object, md5, r.md5);
  expect_text(object, cmdline, r.cmdline);
  expect_text(object, user, r.user_name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fuzz_init();
  kivtest::fresh_context();
  upload_loaders_set_for_test(fake_header, fake_upload);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  g_uploads.clear();
  g_time = fuzz::field_text(in.ConsumeRandomLengthString(40).c_str(), 32);
  // As another plug-in may give them: any bytes, up to past their fields.
  g_uuid = in.ConsumeRandomLengthString(160).c_str();
  g_ip = in.ConsumeRandomLengthString(96).c_str();
  g_ip_list = in.ConsumeRandomLengthString(4200).c_str();
  g_seq = in.ConsumeIntegral<uint64_t>();
  // Time stamps as the host gives them: exact as doubles.
  g_timestamp = in.ConsumeIntegralInRange<uint64_t>(0, uint64_t{1} << 53);

  const int chain = in.ConsumeIntegralInRange<int>(1, kEventRecordCount);
  process_info* records = event_records;
  std::memset(records, 0, sizeof(process_info) * kEventRecordCount);
  for (int i = 0; i < chain; ++i) {
    process_info& r = records[i];
    r.pid = in.ConsumeIntegral<int32_t>();
    if (r.pid == 0) r.pid = 1;
    r.ppid = in.ConsumeIntegral<int32_t>();
    r.guid = in.ConsumeBool() ? (static_cast<uint64_t>(static_cast<uint32_t>(r.ppid)) << 32 |
                                 static_cast<uint32_t>(r.pid))
                              : in.ConsumeIntegral<uint64_t>();
    r.login_id = in.ConsumeIntegral<uint32_t>();
    r.login_type = in.ConsumeIntegral<uint32_t>();
    fill(r.path, in);
    fill(r.md5, in);
    fill(r.cmdline, in);
    fill(r.user_name, in);
    fill(r.cur_path, in);
    fill(r.app_type, in);
  }

  FUZZ_CHECK(proc_upload_info_build(records) == 1, "the stage did not finish the event");
  FUZZ_CHECK(g_uploads.size() == 1, "%zu uploads for one event", g_uploads.size());
  const std::string& line = g_uploads[0];
  FUZZ_CHECK(fuzz::well_formed_utf8(line), "the uploaded text is not valid UTF-8");
  json_ptr outer(cJSON_Parse(line.c_str()), cJSON_Delete);
  FUZZ_CHECK(outer != nullptr && cJSON_IsObject(outer.get()), "the uploaded text does not parse");
  expect_text(outer.get(), "send_time", g_time);
  expect_number(outer.get(), "send_timestamp", static_cast<double>(g_timestamp));
  expect_text(outer.get(), "host_uuid", fuzz::field_text(g_uuid, 129));
  expect_text(outer.get(), "host_ip", fuzz::field_text(g_ip, 65));
  expect_text(outer.get(), "ip_list", fuzz::field_text(g_ip_list, 4097));
  expect_text(outer.get(), "seq_id", std::to_string(g_seq));
  expect_text(outer.get(), "app_name", "tarn-windows");
  const cJSON* message = item(outer.get(), "message");
  FUZZ_CHECK(cJSON_IsString(message) && fuzz::well_formed_utf8(message->valuestring), "message is no valid text");
  json_ptr inner(cJSON_Parse(message->valuestring), cJSON_Delete);
  FUZZ_CHECK(inner != nullptr && cJSON_IsObject(inner.get()), "the message does not parse");
  const cJSON* m = inner.get();
  expect_text(m, "record_time", g_time);
  expect_number(m, "record_timestamp", static_cast<double>(g_timestamp));
  expect_process(m, records[0], "process_id", "process_guid", "process_path", "process_md5", "process_cmd_line",
                 "process_user_name");
  expect_text(m, "current_dir", records[0].cur_path);
  expect_number(m, "logon_id", records[0].login_id);
  expect_number(m, "logon_type", records[0].login_type);
  if (chain > 1) {
    expect_process(m, records[1], "parent_pid", "parent_pguid", "parent_ppath", "parent_pmd5", "parent_pcmd_line",
                   "parent_puser_name");
    expect_text(m, "parent_papp_type", records[1].app_type);
  } else {
    FUZZ_CHECK(cJSON_GetObjectItemCaseSensitive(m, "parent_pid") == nullptr, "parent keys without a parent");
  }
  const cJSON* trees = item(m, "proc_trees");
  FUZZ_CHECK(cJSON_IsArray(trees), "proc_trees is not an array");
  const int nodes = cJSON_GetArraySize(trees);
  FUZZ_CHECK(nodes == (chain > 2 ? chain - 2 : 0), "%d tree nodes for a chain of %d", nodes, chain);
  for (int i = 0; i < nodes; ++i) {
    const cJSON* node = cJSON_GetArrayItem(trees, i);
    expect_process(node, records[i + 2], "process_id", "process_guid", "process_path", "process_md5",
                   "process_cmd_line", "process_user_name");
    expect_text(node, "process_app_type", records[i + 2].app_type);
  }
  return 0;
}
