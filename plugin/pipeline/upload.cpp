#include "pipeline/upload.h"

#include <cjson/cJSON.h>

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
#include "pipeline/json_text.h"
#include "pipeline/stages.h"
#include "pipeline/upload_internal.h"
#include "plugins/upload2mgr.h"
#include "process/processes.h"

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

// Writes one key and its value, after a comma unless it is the first of
// its object. A text the host-state plug-in left null goes out empty.
void write_key(json_text& out, bool* first, const char* key, const json_value& value) {
  if (!*first) out.put(',');
  *first = false;
  out.key(key);
  switch (value.kind) {
    case json_value::type::text:
      out.string(value.text != nullptr ? value.text : "");
      break;
    case json_value::type::number:
      out.number(value.number);
      break;
    case json_value::type::decimal: {
      // The digits "%I64u" gives, without a format to interpret.
      char buffer[32];
      const std::to_chars_result end = std::to_chars(buffer, buffer + sizeof(buffer) - 1, value.decimal);
      *end.ptr = '\0';
      out.string(buffer);
      break;
    }
  }
}

// Writes the keys of one table in order.
template <typename Source, size_t N>
void write_keys(json_text& out, bool* first, const json_key<Source> (&keys)[N], const Source& source) {
  for (const json_key<Source>& row : keys) write_key(out, first, row.key, row.value(source));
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

  // The uploaded object, its message (the event's object, printed) as the
  // string value of its last key, written in one pass.
  json_text out;
  bool first = true;
  out.put('{');
  write_keys(out, &first, kUploadKeys, header);
  out.put(',');
  out.key("message");
  out.string_begin();
  out.put('{');
  bool inner_first = true;
  write_keys(out, &inner_first, kMessageHeaderKeys, header);
  write_keys(out, &inner_first, kProcessKeys, recs[0]);
  write_keys(out, &inner_first, kNewProcessKeys, recs[0]);
  if (recs[1].pid != 0) write_keys(out, &inner_first, kParentKeys, recs[1]);
  out.put(',');
  out.key("proc_trees");
  out.put('[');
  for (int32_t i = 2; i < kEventRecordCount && recs[i].pid != 0; ++i) {
    if (i > 2) out.put(',');
    out.put('{');
    bool node_first = true;
    write_keys(out, &node_first, kProcessKeys, recs[i]);
    write_keys(out, &node_first, kAncestorKeys, recs[i]);
    out.put('}');
  }
  out.put(']');
  out.put('}');
  out.string_end();
  out.put('}');

  char* upload_text = out.take();
  if (upload_text == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "json print fail");
    return 1;
  }
  upload_send(upload_text);
  cJSON_free(upload_text);
  return 1;
}
