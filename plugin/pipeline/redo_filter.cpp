/*
 * Drops an event when the same five command lines already passed within the window. redo_filter
 * lets vip matches through, then gives a CRC key to redo_check, which looks it up in events_hash
 * and, for a new or expired key, has redo_insert store the current uptime. A full table makes
 * redo_insert purge through redo_expire_cb. The table and last_purge are shared by these steps
 * without a lock.
 */
#include "pipeline/redo_filter.h"

#include <cstring>

#include "cap_process_api.h"
#include "core/context.h"
#include "core/log.h"
#include "kivbase.h"
#include "pipeline/list_filters.h"
#include "pipeline/redo_filter_internal.h"
#include "pipeline/stages.h"

uint32_t last_purge = 0;

namespace {

// The value of an entry is the uptime second held in its pointer.
uint32_t stored_second(void* value) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)); }
void* as_value(uint32_t second) { return reinterpret_cast<void*>(static_cast<uintptr_t>(second)); }

}  // namespace

// Each command line gets its own fixed slot, at offsets 0, 204, 408, 612 and 816, so text cannot
// shift from one record into another. Bytes past 204 are cut off, and the zero fill makes the
// unused rest of a slot the same for equal lines.
uint32_t redo_event_key(const void* records) {
  const auto* recs = static_cast<const process_info*>(records);
  char text[kRedoKeyTextSize] = {};
  for (uint32_t i = 0; i < kRedoSlots; ++i) {
    const char* cmdline = recs[i].cmdline;
    const size_t len = strnlen(cmdline, kRedoSlotSize);
    std::memcpy(text + i * kRedoSlotSize, cmdline, len);
  }
  return dravek_crc32(text, kRedoKeyTextSize);
}

int32_t redo_filter(void* records) {
  if (records == nullptr) {
    CP_LOG(LOG_FAILURE, SRC_CAP_PROCESS_IMPL, "param illegal");
    return -1;
  }
  // A vip match is neither looked up nor remembered.
  if (vip_list_match(static_cast<const process_info*>(records)) != 0) return 0;
  return redo_check(redo_event_key(records));
}

int32_t redo_check(uint32_t key) {
  void* value = nullptr;
  if (xhash_search(g_process_context.events_hash, &key, sizeof(key), &value) != 0) {
    redo_insert(key);
    return 0;
  }
  const uint32_t then = stored_second(value);
  const uint32_t now = get_uptime_sec();
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "cur_time %u node_time %u\n", now, then);
  // A key stored at second 100 is dropped at 3699 and passes at 3700. Testing now >= then first
  // keeps the unsigned difference from wrapping.
  if (now >= then && now - then >= kRedoWindowSec) {
    redo_insert(key);
    return 0;
  }
  // The window runs from the event that passed, not from this repeat.
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "event upload within %d, drop it", static_cast<int32_t>(kRedoWindowSec));
  g_process_context.redo_events.raise();
  return -1;
}

int32_t redo_insert(uint32_t key) {
  uint32_t now = get_uptime_sec();
  xhash_t* table = g_process_context.events_hash;
  const uint32_t limit = g_process_context.redo_hash_size;
  if (xhash_count(table) >= limit) {
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "redo hash reach max size %d\n", static_cast<int32_t>(limit));
    // Limits how often a full table is walked: after a purge at second 1000, a key at 1029 is
    // turned away without a walk, and one at 1030 starts the next purge.
    if (now >= last_purge && now - last_purge < kRedoPurgeIntervalSec) return -1;
    last_purge = now;
    xhash_walk(table, &now, redo_expire_cb);
    if (xhash_count(table) >= limit) return -1;
  }
  if (xhash_insert(table, &key, sizeof(key), as_value(now)) != 0) {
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
  uint32_t copy = 0;
  if (keylen != sizeof(copy)) return 0;
  std::memcpy(&copy, key, sizeof(copy));
  xhash_delete(g_process_context.events_hash, &copy, sizeof(copy));
  return 0;
}
