#include "pipeline/redo_filter.h"

#include <cstring>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/log.h"
#include "kivbase.h"
#include "os/digest.h"
#include "pipeline/list_filters.h"
#include "pipeline/redo_filter_internal.h"
#include "pipeline/stages.h"

uint32_t last_purge = 0;

namespace {

// The value of an entry is the uptime second held in its pointer.
uint32_t stored_second(void* value) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)); }
void* as_value(uint32_t second) { return reinterpret_cast<void*>(static_cast<uintptr_t>(second)); }

// The key text: for each record its path, MD5 and command line, each as a
// 4-byte length (least significant byte first) and its bytes up to the
// terminator. The lengths keep the texts apart, so no two different
// chains give the same text.
constexpr size_t kLengthSize = 4;
constexpr size_t kKeyTextMax =
    kRedoKeyRecords * (3 * kLengthSize + sizeof(process_info::path) + sizeof(process_info::md5) +
                       sizeof(process_info::cmdline));

size_t put_field(uint8_t* at, const char* field, size_t size) {
  const size_t len = strnlen(field, size);
  for (size_t i = 0; i < kLengthSize; ++i) at[i] = static_cast<uint8_t>(len >> (8 * i));
  std::memcpy(at + kLengthSize, field, len);
  return kLengthSize + len;
}

}  // namespace

int32_t redo_event_key(const void* records, redo_key* key) {
  const auto* recs = static_cast<const process_info*>(records);
  uint8_t text[kKeyTextMax];
  size_t used = 0;
  for (uint32_t i = 0; i < kRedoKeyRecords; ++i) {
    const process_info& r = recs[i];
    used += put_field(text + used, r.path, sizeof(r.path));
    used += put_field(text + used, r.md5, sizeof(r.md5));
    used += put_field(text + used, r.cmdline, sizeof(r.cmdline));
  }
  const char* what = "";
  const int32_t rc = os_sha256(text, used, key->data(), &what);
  if (rc != 0) {
    CP_LOG_LIMITED(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%s fail, error %d: event key not made, the event passes", what,
                   rc);
    return -1;
  }
  return 0;
}

int32_t redo_filter(void* records) {
  if (records == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  const auto* recs = static_cast<const process_info*>(records);
  if (vip_list_match(recs) != 0) return 0;
  // An image that could not be read leaves all such events alike: none of
  // them is a repeat of another.
  if (recs[0].path[0] == '\0') return 0;
  redo_key key{};
  if (redo_event_key(records, &key) != 0) return 0;
  return redo_check(key);
}

int32_t redo_check(const redo_key& key) {
  void* value = nullptr;
  if (xhash_search(g_process_context.events_hash, key.data(), kRedoKeySize, &value) != 0) {
    redo_insert(key);
    return 0;
  }
  const uint32_t then = stored_second(value);
  const uint32_t now = get_uptime_sec();
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "cur_time %u node_time %u\n", now, then);
  if (now >= then && now - then >= kRedoWindowSec) {
    redo_insert(key);
    return 0;
  }
  // The window runs from the event that passed, not from this repeat.
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "event upload within %d, drop it", static_cast<int32_t>(kRedoWindowSec));
  g_process_context.redo_events.raise();
  return -1;
}

int32_t redo_insert(const redo_key& key) {
  uint32_t now = get_uptime_sec();
  xhash_t* table = g_process_context.events_hash;
  const uint32_t limit = g_process_context.redo_hash_size;
  if (xhash_count(table) >= limit) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "redo hash reach max size %d\n", static_cast<int32_t>(limit));
    if (now >= last_purge && now - last_purge < kRedoPurgeIntervalSec) return -1;
    last_purge = now;
    xhash_walk(table, &now, redo_expire_cb);
    if (xhash_count(table) >= limit) return -1;
  }
  if (xhash_insert(table, key.data(), kRedoKeySize, as_value(now)) != 0) {
    // The event goes on; a repeat of it within the window will too.
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "%s fail, ACTION_RETURN, ret: %d", "redo insert", -1);
    return -1;
  }
  return 0;
}

int32_t redo_expire_cb(const void* key, uint32_t keylen, void* value, void* arg) {
  if (key == nullptr || value == nullptr || arg == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return 0;
  }
  const uint32_t now = *static_cast<const uint32_t*>(arg);
  const uint32_t then = stored_second(value);
  if (now >= then && now - then <= kRedoWindowSec) return 0;
  // The key handed to the walk belongs to the entry being removed: delete
  // with a copy of it.
  redo_key copy{};
  if (keylen != kRedoKeySize) return 0;
  std::memcpy(copy.data(), key, kRedoKeySize);
  xhash_delete(g_process_context.events_hash, copy.data(), kRedoKeySize);
  return 0;
}
