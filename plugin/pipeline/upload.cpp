#include "pipeline/upload.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/log.h"
#include "core/sibling.h"
#include "kivbase.h"
#include "os/os.h"
#include "pipeline/stages.h"
#include "pipeline/upload_internal.h"
#include "plugins/upload2mgr.h"
#include "process/record.h"

// Resolved on the worker thread; each library stays open once its export is
// found.
sibling_symbol host_state_symbol = {"mur_host_state.3.dll", "get_log_ctm_header_util"};
sibling_symbol upload_symbol = {"mur_upload2mgr.2.dll", "_upload2mgr"};

namespace {

constexpr int32_t kLoadFailed = -100;

// The value of one key as the message carries it: a text, a number, or an
// unsigned 64-bit value written as a decimal text.
struct json_value {
  enum class type : uint8_t { text, number, decimal } kind;
  const char* text;
  double number;
  uint64_t decimal;
};
json_value text(const char* value) { return {json_value::type::text, value, 0, 0}; }
json_value number(double value) { return {json_value::type::number, nullptr, value, 0}; }
json_value decimal(uint64_t value) { return {json_value::type::decimal, nullptr, 0, value}; }

// One row of a key table: the key and how its value is read from the source.
template <typename Source>
struct json_key {
  const char* key;
  json_value (*value)(const Source&);
};

using header_ref = const log_ctm_header&;
using record_ref = const process_info&;

// The keys of each object in the order they are printed.
constexpr json_key<log_ctm_header> kMessageHeaderKeys[] = {
    {"record_time", [](header_ref h) { return text(h.time); }},
    {"record_timestamp", [](header_ref h) { return number(static_cast<double>(h.timestamp)); }},
    {"event_id", [](header_ref) { return text("PROCESS_CREATION"); }},
    {"event_name", [](header_ref) { return text("Process Creation"); }},
};

// The keys of a process that record 0 and each "proc_trees" node share,
// in their order.
constexpr json_key<process_info> kProcessKeys[] = {
    {"process_id", [](record_ref r) { return number(r.pid); }},
    {"process_guid", [](record_ref r) { return decimal(r.guid); }},
    {"process_path", [](record_ref r) { return text(r.path); }},
    {"process_md5", [](record_ref r) { return text(r.md5); }},
    {"process_cmd_line", [](record_ref r) { return text(r.cmdline); }},
    {"process_user_name", [](record_ref r) { return text(r.user_name); }},
};

// After them, record 0 (the new process) has these ...
constexpr json_key<process_info> kNewProcessKeys[] = {
    {"current_dir", [](record_ref r) { return text(r.cur_path); }},
    {"logon_id", [](record_ref r) { return number(r.login_id); }},
    {"logon_type", [](record_ref r) { return number(r.login_type); }},
};

// ... and a node of "proc_trees" (records 2 on) this one.
constexpr json_key<process_info> kAncestorKeys[] = {
    {"process_app_type", [](record_ref r) { return text(r.app_type); }},
};

// Record 1, present only when it has a pid.
constexpr json_key<process_info> kParentKeys[] = {
    {"parent_pid", [](record_ref r) { return number(r.pid); }},
    {"parent_pguid", [](record_ref r) { return decimal(r.guid); }},
    {"parent_ppath", [](record_ref r) { return text(r.path); }},
    {"parent_pmd5", [](record_ref r) { return text(r.md5); }},
    {"parent_pcmd_line", [](record_ref r) { return text(r.cmdline); }},
    {"parent_puser_name", [](record_ref r) { return text(r.user_name); }},
    {"parent_papp_type", [](record_ref r) { return text(r.app_type); }},
};

// The uploaded object, all but "message".
constexpr json_key<log_ctm_header> kUploadKeys[] = {
    {"send_time", [](header_ref h) { return text(h.time); }},
    {"send_timestamp", [](header_ref h) { return number(static_cast<double>(h.timestamp)); }},
    {"host_uuid", [](header_ref h) { return text(h.host_uuid); }},
    {"host_ip", [](header_ref h) { return text(h.host_ip); }},
    {"ip_list", [](header_ref h) { return text(h.ip_list); }},
    {"seq_id", [](header_ref h) { return decimal(h.seq_id); }},
    // The server knows the plug-in's messages by this name, on every OS.
    {"app_name", [](header_ref) { return text("tarn-windows"); }},
};

// Adds one key; each item is made with the container as its owner. A text
// the host-state plug-in left null goes out empty.
bool add_key(cJSON* container, const char* key, const json_value& value) {
  cJSON* item = nullptr;
  switch (value.kind) {
    case json_value::type::text:
      item = cJSON_CreateString2(value.text != nullptr ? value.text : "", container);
      break;
    case json_value::type::number:
      item = cJSON_CreateNumber2(value.number, container);
      break;
    case json_value::type::decimal: {
      // The digits "%I64u" gives, without a format to interpret.
      char buffer[32];
      const std::to_chars_result end = std::to_chars(buffer, buffer + sizeof(buffer) - 1, value.decimal);
      *end.ptr = '\0';
      item = cJSON_CreateString2(buffer, container);
      break;
    }
  }
  if (item == nullptr || !cJSON_AddItemToObject(container, key, item)) {
    cJSON_Delete(item);
    return false;
  }
  return true;
}

// Adds the keys of one table in order; false at the first that cannot be
// added, so that a message with a missing key is never sent.
template <typename Source, size_t N>
bool add_keys(cJSON* container, const json_key<Source> (&keys)[N], const Source& source) {
  for (const json_key<Source>& row : keys) {
    if (!add_key(container, row.key, row.value(source))) return false;
  }
  return true;
}

void report_host_state_failure(sibling_status failure) {
  if (failure == sibling_status::no_library) {
    CP_LOG(LOG_ERROR, SRC_HOST_STATE_UTILS, "load host state module failed, errno: %d\n",
           static_cast<int32_t>(os_last_error()));
  } else {
    CP_LOG(LOG_ERROR, SRC_HOST_STATE_UTILS, "load host_state symbol: get_log_ctm_header_util failed, errno: %d\n",
           static_cast<int32_t>(os_last_error()));
  }
}

void report_upload_failure(sibling_status failure) {
  if (failure == sibling_status::no_library) {
    CP_LOG(LOG_ERROR, SRC_UPLOAD2MGR, "load upload2mgr module failed, errno: %d\n",
           static_cast<int32_t>(os_last_error()));
  } else {
    CP_LOG(LOG_ERROR, SRC_UPLOAD2MGR, "load upload2mgr _upload2mgr symbol failed, errno: %d\n",
           static_cast<int32_t>(os_last_error()));
  }
}

void upload_send(const char* text) {
  CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "send msg \n%s\n", text);
  const int32_t r = upload2mgr_call(text, static_cast<uint32_t>(std::strlen(text)));
  if (r >= 0) {
    g_process_context.exec_upload.raise();
    return;
  }
  g_process_context.exec_upload_err.raise();
  // Limited: a refusing upload plug-in refuses every event.
  CP_LOG_LIMITED(r <= kLoadFailed ? LOG_FAILURE : LOG_TRACE, SRC_PROC_PIPE_BUILDING, "upload2mgr failed.[%d]\n", r);
}

// The host-state plug-in's texts as the message carries them: checked and
// cut to these fields (the uuid and one address with room to spare, the
// list room for some 250 addresses).
struct host_texts {
  char time[sizeof(log_ctm_header::time)];
  char host_uuid[129];
  char host_ip[65];
  char ip_list[4097];
};

// Checks the header's texts into `texts` and points the header at the
// copies (the time is checked in place), so that the key tables read only
// checked texts.
void host_texts_take(log_ctm_header* header, host_texts* texts) {
  os_plugin_text_field(texts->time, sizeof(texts->time), header->time);
  std::memcpy(header->time, texts->time, sizeof(header->time));
  os_plugin_text_field(texts->host_uuid, sizeof(texts->host_uuid), header->host_uuid);
  os_plugin_text_field(texts->host_ip, sizeof(texts->host_ip), header->host_ip);
  os_plugin_text_field(texts->ip_list, sizeof(texts->ip_list), header->ip_list);
  header->host_uuid = texts->host_uuid;
  header->host_ip = texts->host_ip;
  header->ip_list = texts->ip_list;
}

// The three containers of one event, released together.
struct event_json {
  cJSON* tree = nullptr;
  cJSON* upload = nullptr;
  cJSON* message = nullptr;
  bool tree_owned = false;  // true once "proc_trees" holds the array

  event_json() = default;
  event_json(const event_json&) = delete;
  event_json& operator=(const event_json&) = delete;
  ~event_json() {
    if (!tree_owned) cJSON_Delete(tree);
    cJSON_Delete(upload);
    cJSON_Delete(message);
  }
};

}  // namespace

int32_t log_header_get(log_ctm_header* header) {
  auto header_fn = sibling_function<get_log_ctm_header_util_fn>(&host_state_symbol, report_host_state_failure);
  if (header_fn == nullptr) return kLoadFailed;
  return header_fn(header);
}

int32_t upload2mgr_call(const char* text, uint32_t length) {
  auto upload_fn = sibling_function<upload2mgr_fn>(&upload_symbol, report_upload_failure);
  if (upload_fn == nullptr) return kLoadFailed;
  return upload_fn(0, text, length, 1);
}

int32_t proc_upload_info_build(void* records) {
  if (records == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "param illegal");
    return -1;
  }
  const auto* recs = static_cast<const process_info*>(records);

  event_json json;
  json.tree = cJSON_CreateArray();
  if (json.tree == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "create tree info json fail");
    return -1;
  }
  json.upload = cJSON_CreateObject();
  if (json.upload == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "create upload info json fail");
    return -1;
  }
  json.message = cJSON_CreateObject();
  if (json.message == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "create message info json fail");
    return -1;
  }

  log_ctm_header header;  // filled by the host-state plug-in
  if (log_header_get(&header) != 0) {
    // Counted, so that every event stays accounted for: nothing is uploaded.
    g_process_context.no_header_events.raise();
    // Limited: without the host-state plug-in every event fails here.
    CP_LOG_LIMITED(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "get header fail");
    CP_LOG_LIMITED(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "format node: %d fail", 0);
    return -1;
  }
  host_texts texts;
  host_texts_take(&header, &texts);

  if (!add_keys(json.message, kMessageHeaderKeys, header) || !add_keys(json.upload, kUploadKeys, header) ||
      !add_keys(json.message, kProcessKeys, recs[0]) || !add_keys(json.message, kNewProcessKeys, recs[0]) ||
      (recs[1].pid != 0 && !add_keys(json.message, kParentKeys, recs[1]))) {
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "format node: %d fail", 0);
    return -1;
  }

  for (int32_t i = 2; i < kEventRecordCount && recs[i].pid != 0; ++i) {
    cJSON* node = cJSON_CreateObject();
    if (node == nullptr) {
      CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "create node json fail");
      CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "format node: %d fail", i);
      return -1;
    }
    if (!add_keys(node, kProcessKeys, recs[i]) || !add_keys(node, kAncestorKeys, recs[i]) ||
        !cJSON_AddItemToArray(json.tree, node)) {
      cJSON_Delete(node);
      CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "format node: %d fail", i);
      return -1;
    }
  }
  if (!cJSON_AddItemToObject(json.message, "proc_trees", json.tree)) {
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "format node: %d fail", 0);
    return -1;
  }
  json.tree_owned = true;

  char* message_text = cJSON_PrintUnformatted(json.message);
  if (message_text == nullptr) {
    CP_LOG(LOG_ERROR, SRC_PROC_PIPE_BUILDING, "print msg_str error");
    return 1;
  }
  cJSON* message_item = cJSON_CreateString2(message_text, json.upload);
  cJSON_free(message_text);
  if (message_item == nullptr || !cJSON_AddItemToObject(json.upload, "message", message_item)) {
    cJSON_Delete(message_item);
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "json print fail");
    return 1;
  }
  char* upload_text = cJSON_PrintUnformatted(json.upload);
  if (upload_text == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "json print fail");
    return 1;
  }
  upload_send(upload_text);
  cJSON_free(upload_text);
  return 1;
}
