#include "pipeline/list_filters.h"

#include <cstring>

#include "core/context.h"
#include "core/log.h"
#include "kivbase.h"
#include "pipeline/stages.h"
#include "process/processes.h"

namespace {

// The base name of `path`, logging the step; null when it has none. A
// record without a path (an ancestor that exited before it could be read)
// is an ordinary state of a chain: it is on no list, and the event is
// judged by its other records.
const char* base_name_of(const char* path) {
  const char* name = basename(path);
  if (name == nullptr) {
    CP_LOG_LIMITED_KEYED(path, LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s fail, on no list: \"%s\"", "basename", path);
    return nullptr;
  }
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "%s success.", "basename");
  return name;
}

// 1 found, 0 not found or no base name. Keys hold the terminator.
int32_t name_list_find(xhash_t* list, const char* path, const char** name_out) {
  const char* name = base_name_of(path);
  if (name == nullptr) return 0;
  *name_out = name;
  void* value = nullptr;
  const auto len = static_cast<uint32_t>(std::strlen(name) + 1);
  return xhash_search(list, name, len, &value) == 0 ? 1 : 0;
}

bool list_is_empty(xhash_t* list) { return list == nullptr || xhash_count(list) == 0; }

}  // namespace

int32_t black_list_match(const char* path) {
  if (path == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  if (list_is_empty(g_process_context.black_list)) return 0;
  const char* name = nullptr;
  if (name_list_find(g_process_context.black_list, path, &name) == 0) return 0;
  g_process_context.black_list_events.raise();
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "match black_list %s", path);
  return -1;
}

int32_t white_list_match(const char* path) {
  if (path == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  if (list_is_empty(g_process_context.white_list)) return 0;
  const char* name = nullptr;
  if (name_list_find(g_process_context.white_list, path, &name) != 1) return -1;
  g_process_context.white_list_events.raise();
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "match whitelist %s", name);
  return 0;
}

int32_t cmdline_position_check(const char* cmdline) {
  if (cmdline == nullptr) return -1;
  for (int32_t i = 0; cmdline[i] != '\0'; ++i) {
    if (cmdline[i] == ' ' && cmdline[i + 1] != '\0') {
      CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "cmd_line:%s, position:%d", cmdline, i);
      return -1;
    }
  }
  return 0;
}

int32_t vip_list_match(const process_info* record) {
  if (record == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  struct link* head = &g_process_context.vip_list;
  if (head->next == nullptr || list_empty(head)) return 0;
  const char* name = base_name_of(record->path);
  if (name == nullptr) return 0;
  bool listed = false;
  for (struct link* it = head->next; it != head; it = it->next) {
    if (std::strcmp(list_entry(it, filter_list, link)->name, name) == 0) {
      listed = true;
      break;
    }
  }
  if (!listed) return 0;
  if (cmdline_position_check(record->cmdline) != 0) return 0;
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "match vip list %s.\n", record->cmdline);
  g_process_context.vip_list_events.raise();
  return -1;
}

int32_t black_white_list_filter_build(void* records) {
  if (records == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  const auto* recs = static_cast<const process_info*>(records);
  int32_t white = -1;
  for (int32_t i = 0; i < kEventRecordCount && recs[i].pid != 0; ++i) {
    if (black_list_match(recs[i].path) != 0) return -1;
    // Once one record of the chain is white-listed, the white list has
    // spoken for the event; the black list still applies to the rest.
    if (white != 0) white = white_list_match(recs[i].path);
  }
  return white == 0 ? 0 : -1;
}

int32_t cmdline_filter_build(void* records) {
  if (records == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  const auto* record = static_cast<const process_info*>(records);
  struct link* head = &g_process_context.cmdline_list;
  if (head->next == nullptr || list_empty(head)) return 0;
  for (struct link* it = head->next; it != head; it = it->next) {
    const char* entry = list_entry(it, filter_list, link)->name;
    if (std::strstr(record->cmdline, entry) != nullptr) {
      CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "match cmdline list %s.\n", record->cmdline);
      return -1;
    }
  }
  return 0;
}
