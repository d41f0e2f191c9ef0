#include "pipeline/upload.h"

#include <cstring>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/log.h"
#include "intake/dispatch.h"
#include "kivbase.h"
#include "pipeline/pipeline_testing.h"
#include "pipeline/stages.h"
#include "plugins/upload2mgr.h"

namespace {

constexpr char HOST_STATE_FILE[] = "mur_host_state.3.dll";
constexpr char UPLOAD_FILE[] = "mur_upload2mgr.2.dll";
const char* host_state_file = HOST_STATE_FILE;
const char* upload_file = UPLOAD_FILE;
constexpr int32_t LOAD_FAILED = -100;

void* host_state_module = nullptr;
get_log_ctm_header_util_fn header_fn = nullptr;
upload2mgr_fn upload_fn = nullptr;

// Function pointers out of dll_get_addr's untyped address.
template <typename Fn>
Fn as_function(void* address) {
  Fn fn = nullptr;
  static_assert(sizeof(fn) == sizeof(address));
  std::memcpy(&fn, &address, sizeof(fn));
  return fn;
}

// Adds items to one container; remembers the first failure so that a
// message with a missing key is never sent.
class json_writer {
 public:
  explicit json_writer(cJSON* container) : container_(container) {}

  void text(const char* key, const char* value) { add(key, cJSON_CreateString2(value, container_)); }
  void number(const char* key, double value) { add(key, cJSON_CreateNumber2(value, container_)); }
  void decimal(const char* key, uint64_t value) {
    char buffer[32];
    str_snprintf(buffer, sizeof(buffer), "%I64u", value);
    text(key, buffer);
  }
  bool ok() const { return ok_; }

 private:
  void add(const char* key, cJSON* item) {
    if (item == nullptr || !cJSON_AddItemToObject(container_, key, item)) {
      cJSON_Delete(item);
      ok_ = false;
    }
  }

  cJSON* container_;
  bool ok_ = true;
};

// The keys of one ancestor in "proc_trees".
bool node_fill(cJSON* node, const process_info& record) {
  json_writer w(node);
  w.number("process_id", record.pid);
  w.decimal("process_guid", record.guid);
  w.text("process_path", record.path);
  w.text("process_md5", record.md5);
  w.text("process_cmd_line", record.cmdline);
  w.text("process_user_name", record.user_name);
  w.text("process_app_type", record.app_type);
  return w.ok();
}

// The keys of the inner message, all but "proc_trees".
bool message_fill(cJSON* message, const log_ctm_header& header, const process_info* recs) {
  json_writer w(message);
  w.text("record_time", header.time);
  w.number("record_timestamp", static_cast<double>(header.timestamp));
  w.text("event_id", "PROCESS_CREATION");
  w.text("event_name", "Process Creation");

  const process_info& self = recs[0];
  w.number("process_id", self.pid);
  w.decimal("process_guid", self.guid);
  w.text("process_path", self.path);
  w.text("process_md5", self.md5);
  w.text("process_cmd_line", self.cmdline);
  w.text("process_user_name", self.user_name);
  w.text("current_dir", self.cur_path);
  w.number("logon_id", self.login_id);
  w.number("logon_type", self.login_type);

  const process_info& parent = recs[1];
  if (parent.pid != 0) {
    w.number("parent_pid", parent.pid);
    w.decimal("parent_pguid", parent.guid);
    w.text("parent_ppath", parent.path);
    w.text("parent_pmd5", parent.md5);
    w.text("parent_pcmd_line", parent.cmdline);
    w.text("parent_puser_name", parent.user_name);
    w.text("parent_papp_type", parent.app_type);
  }
  return w.ok();
}

// The keys of the uploaded object, all but "message".
bool upload_fill(cJSON* upload, const log_ctm_header& header) {
  json_writer w(upload);
  w.text("send_time", header.time);
  w.number("send_timestamp", static_cast<double>(header.timestamp));
  w.text("host_uuid", header.host_uuid != nullptr ? header.host_uuid : "");
  w.text("host_ip", header.host_ip != nullptr ? header.host_ip : "");
  w.text("ip_list", header.ip_list != nullptr ? header.ip_list : "");
  w.decimal("seq_id", header.seq_id);
  w.text("app_name", "tarn-windows");
  return w.ok();
}

void upload_send(const char* text) {
  CP_LOG(LOG_TRACE, SRC_PROC_PIPE_BUILDING, "send msg \n%s\n", text);
  const int32_t r = upload2mgr_call(text, static_cast<uint32_t>(std::strlen(text)));
  if (r >= 0) {
    g_process_context.exec_upload.raise();
    return;
  }
  g_process_context.exec_upload_err.raise();
  CP_LOG(r <= LOAD_FAILED ? LOG_FAILURE : LOG_TRACE, SRC_PROC_PIPE_BUILDING, "upload2mgr failed.[%d]\n", r);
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
  if (header_fn == nullptr) {
    if (host_state_module == nullptr) {
      host_state_module = dll_open(host_state_file);
      if (host_state_module == nullptr) {
        CP_LOG(LOG_ERROR, SRC_HOST_STATE_UTILS, "load host state module failed, errno: %d\n",
               static_cast<int32_t>(kiv_last_error()));
        return LOAD_FAILED;
      }
    }
    header_fn = as_function<get_log_ctm_header_util_fn>(dll_get_addr(host_state_module, "get_log_ctm_header_util"));
    if (header_fn == nullptr) {
      CP_LOG(LOG_ERROR, SRC_HOST_STATE_UTILS, "load host_state symbol: get_log_ctm_header_util failed, errno: %d\n",
             static_cast<int32_t>(kiv_last_error()));
      dll_close(host_state_module);
      host_state_module = nullptr;
      return LOAD_FAILED;
    }
  }
  return header_fn(header);
}

int32_t upload2mgr_call(const char* text, uint32_t length) {
  if (upload_fn == nullptr) {
    void* module = dll_open(upload_file);
    if (module == nullptr) {
      CP_LOG(LOG_ERROR, SRC_UPLOAD2MGR, "load upload2mgr module failed, errno: %d\n",
             static_cast<int32_t>(kiv_last_error()));
      return LOAD_FAILED;
    }
    upload2mgr_fn fn = as_function<upload2mgr_fn>(dll_get_addr(module, "_upload2mgr"));
    if (fn == nullptr) {
      CP_LOG(LOG_ERROR, SRC_UPLOAD2MGR, "load upload2mgr _upload2mgr symbol failed, errno: %d\n",
             static_cast<int32_t>(kiv_last_error()));
      dll_close(module);
      return LOAD_FAILED;
    }
    // The module stays loaded for good once its export is known.
    upload_fn = fn;
  }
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
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "get header fail");
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "format node: %d fail", 0);
    return -1;
  }
  header.time[sizeof(header.time) - 1] = '\0';

  if (!message_fill(json.message, header, recs) || !upload_fill(json.upload, header)) {
    CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "format node: %d fail", 0);
    return -1;
  }

  for (int32_t i = 2; i < EVENT_RECORD_COUNT && recs[i].pid != 0; ++i) {
    cJSON* node = cJSON_CreateObject();
    if (node == nullptr) {
      CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "create node json fail");
      CP_LOG(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "format node: %d fail", i);
      return -1;
    }
    if (!node_fill(node, recs[i]) || !cJSON_AddItemToArray(json.tree, node)) {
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

void upload_loaders_reset_for_test() {
  header_fn = nullptr;
  host_state_module = nullptr;
  upload_fn = nullptr;
}

void upload_loaders_set_for_test(get_log_ctm_header_util_fn header, upload2mgr_fn upload) {
  header_fn = header;
  upload_fn = upload;
}

void upload_loaders_files_for_test(const char* host_state, const char* upload) {
  host_state_file = host_state != nullptr ? host_state : HOST_STATE_FILE;
  upload_file = upload != nullptr ? upload : UPLOAD_FILE;
}
