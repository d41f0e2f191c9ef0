#include "process/monitor.h"

#include <cstring>

#include "core/context.h"
#include "core/guard.h"
#include "core/lock.h"
#include "core/log.h"
#include "kivbase.h"
#include "process/monitor_internal.h"

monitor_slot monitor_table[kMonitorSlots] GUARDED_BY(g_process_context.proc_mutex);
int32_t monitor_count GUARDED_BY(g_process_context.proc_mutex) = 0;

namespace {

// Length of `name` up to `limit` characters (never reads past limit + 1
// bytes), so an unterminated long name is measured safely.
size_t bounded_length(const char* name, size_t limit) {
  size_t n = 0;
  while (n <= limit && name[n] != '\0') ++n;
  return n;
}

// A name the registry can hold: not null, at most 31 characters.
bool name_acceptable(const char* name) {
  if (name == nullptr) {
    CP_LOG(LOG_ERROR, SRC_CAP_PROCESS_IMPL, "param illegal");
    return false;
  }
  if (bounded_length(name, sizeof(monitor_slot::name)) >= sizeof(monitor_slot::name)) {
    CP_LOG(LOG_ERROR, SRC_CAP_PROCESS_IMPL, "[%s] is too long", name);
    return false;
  }
  return true;
}

int32_t slot_of(const char* name) REQUIRES(g_process_context.proc_mutex) {
  for (int32_t i = 0; i < monitor_count; ++i) {
    if (std::strcmp(monitor_table[i].name, name) == 0) return i;
  }
  return -1;
}

}  // namespace

static int32_t register_process_monitor(const char* name, uint32_t inactive, process_monitor_cb callback) {
  if (!name_acceptable(name)) return -1;
  if (!context_ready()) return -1;
  // Not looked at, as ever: once the context is ready the lock exists, and
  // the base library's lock fails only on misuse.
  cp_mutex_lock guard(g_process_context.proc_mutex, lock_unchecked);
  if (monitor_count >= kMonitorSlots) return -1;
  if (slot_of(name) >= 0) {
    CP_LOG(LOG_ERROR, SRC_CAP_PROCESS_IMPL, "[%s] has been registered", name);
    return -1;
  }
  monitor_slot& slot = monitor_table[monitor_count];
  str_snprintf(slot.name, sizeof(slot.name), "%s", name);
  slot.inactive = inactive;
  slot.callback = callback;
  ++monitor_count;
  CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "register [%s] callback success", name);
  return 0;
}

static int32_t delete_process_monitor(const char* name) {
  if (!name_acceptable(name)) return -1;
  if (!context_ready()) return -1;
  // Not looked at, as in _register_process_monitor.
  cp_mutex_lock guard(g_process_context.proc_mutex, lock_unchecked);
  int32_t result = -1;
  const int32_t found = slot_of(name);
  if (found >= 0) {
    for (int32_t i = found; i + 1 < monitor_count; ++i) monitor_table[i] = monitor_table[i + 1];
    monitor_table[monitor_count - 1] = monitor_slot{};
    --monitor_count;
    result = 0;
  }
  return result;
}

extern "C" int32_t _register_process_monitor(const char* name, uint32_t inactive, process_monitor_cb callback) {
  return guarded("_register_process_monitor", -1,
                 [=] { return register_process_monitor(name, inactive, callback); });
}

extern "C" int32_t _delete_process_monitor(const char* name) {
  return guarded("_delete_process_monitor", -1, [=] { return delete_process_monitor(name); });
}

void run_process_monitor(const char* path, uint32_t flag) {
  // The caller holds proc_mutex, which is re-entrant, so a callback may use
  // the exports; other threads' calls wait until the save stage is done.
  // A callback may change the registry, so the table is read again after
  // every call and the next callback is the first one in table order that
  // has not had its turn in this run: a deletion shifts nobody out of turn,
  // a deleted callback is not called, and one registered meanwhile (placed
  // last) still runs for this process. Each name has one turn per run, and
  // the turns are bounded, so callbacks that keep registering new names
  // cannot hold the stage for ever.
  constexpr int32_t kMaxTurns = 2 * kMonitorSlots;
  char had_turn[kMaxTurns][sizeof(monitor_slot::name)];
  int32_t turns = 0;
  const auto took_turn = [&](const char* name) {
    for (int32_t t = 0; t < turns; ++t) {
      if (std::strcmp(had_turn[t], name) == 0) return true;
    }
    return false;
  };
  while (turns < kMaxTurns) {
    int32_t next = -1;
    for (int32_t i = 0; i < monitor_count; ++i) {
      if (!took_turn(monitor_table[i].name)) {
        next = i;
        break;
      }
    }
    if (next < 0) break;
    const monitor_slot slot = monitor_table[next];
    std::memcpy(had_turn[turns++], slot.name, sizeof(slot.name));
    if (slot.inactive != 0 || slot.callback == nullptr) continue;
    const int32_t r = slot.callback(path, flag);
    CP_LOG(LOG_TRACE, SRC_CAP_PROCESS_IMPL, "run [%s] result[%d]", slot.name, r);
  }
}
