#include "pipeline/pipeline.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "core/log.h"
#include "kivbase.h"
#include "pipeline/upload.h"

namespace {

// What the last notice told: the counters as they stood, and the time its
// interval ended, milliseconds since 1970 (0: none yet, so the first
// notice's interval starts with the plug-in, whose counters start at 0).
struct notice_state {
  uint32_t ring_full = 0;
  uint32_t intake_drop = 0;
  uint64_t since_ms = 0;
};
notice_state g_notice;

// Adds a number; false when it cannot be added.
bool add_number(cJSON* object, const char* key, double value) {
  cJSON* item = cJSON_CreateNumber2(value, object);
  if (item == nullptr || !cJSON_AddItemToObject(object, key, item)) {
    cJSON_Delete(item);
    return false;
  }
  return true;
}

bool add_text(cJSON* object, const char* key, const char* value) {
  cJSON* item = cJSON_CreateString2(value != nullptr ? value : "", object);
  if (item == nullptr || !cJSON_AddItemToObject(object, key, item)) {
    cJSON_Delete(item);
    return false;
  }
  return true;
}

// The upload text of a notice of `ring_full` and `intake_drop` events lost
// from `since_ms` (0: the start) to the header's time, or null.
char* notice_text(const log_ctm_header& header, uint32_t ring_full, uint32_t intake_drop, uint64_t since_ms) {
  cJSON* upload = cJSON_CreateObject();
  cJSON* message = cJSON_CreateObject();
  char* text = nullptr;
  char seq[24];
  std::snprintf(seq, sizeof(seq), "%llu", static_cast<unsigned long long>(header.seq_id));
  const uint64_t lost = uint64_t{ring_full} + intake_drop;
  bool ok = upload != nullptr && message != nullptr && add_text(message, "record_time", header.time) &&
            add_number(message, "record_timestamp", static_cast<double>(header.timestamp)) &&
            add_text(message, "event_id", "EVENTS_LOST") && add_text(message, "event_name", "Events Lost") &&
            add_number(message, "lost_events", static_cast<double>(lost)) &&
            add_number(message, "ring_full_events", ring_full) &&
            add_number(message, "intake_drop_events", intake_drop) &&
            add_number(message, "interval_start_timestamp", static_cast<double>(since_ms)) &&
            add_number(message, "interval_end_timestamp", static_cast<double>(header.timestamp)) &&
            add_text(upload, "send_time", header.time) &&
            add_number(upload, "send_timestamp", static_cast<double>(header.timestamp)) &&
            add_text(upload, "host_uuid", header.host_uuid) && add_text(upload, "host_ip", header.host_ip) &&
            add_text(upload, "ip_list", header.ip_list) && add_text(upload, "seq_id", seq) &&
            add_text(upload, "app_name", "tarn-windows");
  if (ok) {
    char* inner = cJSON_PrintUnformatted(message);
    ok = inner != nullptr && add_text(upload, "message", inner);
    cJSON_free(inner);
  }
  if (ok) text = cJSON_PrintUnformatted(upload);
  cJSON_Delete(message);
  cJSON_Delete(upload);
  return text;
}

}  // namespace

void loss_notice_reset() { g_notice = notice_state{}; }

int32_t loss_notice_pass() {
  const process_context& ctx = g_process_context;
  if (ctx.loss_notice == 0) return 0;
  const uint32_t ring_full = ctx.ring_full_events.get();
  const uint32_t intake_drop = ctx.intake_drop_events.get();
  // The counters run on and wrap at 2^32: the rise is their difference.
  const uint32_t ring_rise = ring_full - g_notice.ring_full;
  const uint32_t drop_rise = intake_drop - g_notice.intake_drop;
  if (ring_rise == 0 && drop_rise == 0) return 0;

  log_ctm_header header{};
  if (log_header_get(&header) != 0) {
    CP_LOG_LIMITED(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "loss notice: get header fail");
    return -1;
  }
  header.time[sizeof(header.time) - 1] = '\0';
  char* text = notice_text(header, ring_rise, drop_rise, g_notice.since_ms);
  if (text == nullptr) {
    CP_LOG_LIMITED(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "loss notice: json print fail");
    return -1;
  }
  const int32_t sent = upload2mgr_call(text, static_cast<uint32_t>(std::strlen(text)));
  cJSON_free(text);
  if (sent < 0) {
    // Tried again at the next pass, with what was lost meanwhile.
    CP_LOG_LIMITED(LOG_FAILURE, SRC_PROC_PIPE_BUILDING, "loss notice: upload2mgr failed.[%d]", sent);
    return -1;
  }
  CP_LOG(LOG_MILESTONE, SRC_PROC_PIPE_BUILDING, "loss notice: %u events lost (ring full %u, dropped before the pipeline %u)",
         ring_rise + drop_rise, ring_rise, drop_rise);
  g_notice.ring_full = ring_full;
  g_notice.intake_drop = intake_drop;
  g_notice.since_ms = header.timestamp;
  return 1;
}
