#include "core/log.h"

#include <atomic>
#include <cstring>

#include "core/log_internal.h"

std::atomic<uint32_t> log_limit_generation{0};

namespace {

constexpr uint64_t kNoneDue = ~uint64_t{0};
constexpr char kCutMark[] = " [cut]";

// The limiters that have left a line out, newest first; never shortened.
std::atomic<log_limit*> g_listed{nullptr};
// Uptime at which the earliest line left out is to be told, or kNoneDue.
std::atomic<uint64_t> g_next_due{kNoneDue};
std::atomic<void (*)()> g_wake{nullptr};

// Signed distance on the 32-bit uptime: right across its wrap.
int32_t msec_until(uint32_t due, uint32_t now) { return static_cast<int32_t>(due - now); }

// 64-bit FNV-1a of the object's text.
uint64_t key_hash(const char* key) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
    h = (h ^ *p) * 0x100000001b3ull;
  }
  return h;
}

bool second_over(const log_limit_slot& slot, uint32_t now) { return now - slot.last_msec >= kLogLimitIntervalMsec; }

// The slot that limits a line of `level` (clamped) about `key`.
log_limit_slot* slot_for(log_limit* limit, int32_t level, const char* key, uint32_t now) REQUIRES(limit->mutex) {
  const uint32_t index = level < 0 ? 0 : (level >= static_cast<int32_t>(kLogLimitLevels) ? kLogLimitLevels - 1
                                                                                          : static_cast<uint32_t>(level));
  log_limit_slot* shared = &limit->slots[index];
  if (key == nullptr || limit->keyed == 0) return shared;
  const uint64_t h = key_hash(key);
  log_limit_slot* keyed = limit->slots + kLogLimitLevels;
  log_limit_slot* free_slot = nullptr;
  for (uint32_t i = 0; i < limit->keyed; ++i) {
    log_limit_slot& s = keyed[i];
    if (s.written && s.key == h && s.level == level) return &s;
    // Taken again only when it has nothing to tell and its second is over:
    // each slot writes at most one line a second, whoever holds it.
    if (free_slot == nullptr && (!s.written || (s.left_out == 0 && second_over(s, now)))) free_slot = &s;
  }
  if (free_slot == nullptr) return shared;
  free_slot->key = h;
  free_slot->level = level;
  free_slot->written = false;
  free_slot->left_out = 0;
  return free_slot;
}

void start_afresh(log_limit* limit, uint32_t generation) REQUIRES(limit->mutex) {
  if (limit->generation == generation) return;
  limit->generation = generation;
  for (uint32_t i = 0; i < kLogLimitLevels + limit->keyed; ++i) {
    limit->slots[i].written = false;
    limit->slots[i].left_out = 0;
  }
}

// Makes `due` the next time a flush is due when it is sooner; true when it
// became the soonest.
bool note_due(uint32_t due, uint32_t now) {
  uint64_t seen = g_next_due.load(std::memory_order_acquire);
  for (;;) {
    if (seen != kNoneDue && msec_until(static_cast<uint32_t>(seen), now) <= msec_until(due, now)) return false;
    if (g_next_due.compare_exchange_weak(seen, due, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
  }
}

void list_limiter(log_limit* limit) {
  if (limit->listed.exchange(true, std::memory_order_acq_rel)) return;
  log_limit* head = g_listed.load(std::memory_order_acquire);
  do {
    limit->next.store(head, std::memory_order_relaxed);
  } while (!g_listed.compare_exchange_weak(head, limit, std::memory_order_release, std::memory_order_acquire));
}

struct pending_line {
  int32_t level;
  uint32_t left_out;
  char text[kLogLimitTextSize];
};

// Takes out one line of `limit` that is due at `now`; false when none is.
// Slots not yet due are noted for a later flush.
bool take_due(log_limit* limit, uint32_t now, pending_line* out) {
  cp_module_lock guard(limit->mutex);
  start_afresh(limit, log_limit_generation.load(std::memory_order_relaxed));
  for (uint32_t i = 0; i < kLogLimitLevels + limit->keyed; ++i) {
    log_limit_slot& s = limit->slots[i];
    if (s.left_out == 0) continue;
    if (!second_over(s, now)) {
      note_due(s.last_msec + kLogLimitIntervalMsec, now);
      continue;
    }
    out->level = i < kLogLimitLevels ? static_cast<int32_t>(i) : s.level;
    // The last line left out is the one written: the count is of those before it.
    out->left_out = s.left_out - 1;
    std::memcpy(out->text, s.text, strnlen(s.text, sizeof(out->text) - 1) + 1);
    s.last_msec = now;
    s.left_out = 0;
    return true;
  }
  return false;
}

}  // namespace

bool log_limit_pass(log_limit* limit, int32_t level, const char* key, const char* text, uint32_t* left_out) {
  bool first_left_out = false;
  uint32_t due = 0;
  uint32_t now = 0;
  {
    cp_module_lock guard(limit->mutex);
    // Read under the lock: a time taken before another caller's line would
    // lie behind it and pass as a wrapped difference.
    now = get_uptime_msec();
    start_afresh(limit, log_limit_generation.load(std::memory_order_relaxed));
    log_limit_slot* slot = slot_for(limit, level, key, now);
    if (!slot->written || second_over(*slot, now)) {
      *left_out = slot->left_out;
      slot->written = true;
      slot->last_msec = now;
      slot->left_out = 0;
      return true;
    }
    if (slot->left_out != UINT32_MAX) ++slot->left_out;
    const size_t length = strnlen(text, sizeof(slot->text) - 1);
    std::memcpy(slot->text, text, length);
    slot->text[length] = '\0';
    first_left_out = slot->left_out == 1;
    due = slot->last_msec + kLogLimitIntervalMsec;
  }
  if (first_left_out) {
    // Listed before the time is noted: a flush that sees the time finds the limiter.
    list_limiter(limit);
    if (note_due(due, now)) {
      if (void (*wake)() = g_wake.load(std::memory_order_acquire); wake != nullptr) wake();
    }
  }
  return false;
}

void log_limit_mark_cut(char* text, size_t size, int32_t length) {
  if (length < 0) {
    text[0] = '\0';
    return;
  }
  if (static_cast<size_t>(length) < size) return;
  size_t end = size - sizeof(kCutMark);
  // Back to the start of a character: never half of one before the mark.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::memcpy(text + end, kCutMark, sizeof(kCutMark));
}

void log_limits_flush() {
  const uint64_t due = g_next_due.load(std::memory_order_acquire);
  if (due == kNoneDue) return;
  const uint32_t now = get_uptime_msec();
  if (msec_until(static_cast<uint32_t>(due), now) > 0) return;
  // Cleared before the walk: a line left out meanwhile notes its own time,
  // and every limiter the walk finds not yet due notes its time again.
  g_next_due.store(kNoneDue, std::memory_order_release);
  for (log_limit* limit = g_listed.load(std::memory_order_acquire); limit != nullptr;
       limit = limit->next.load(std::memory_order_acquire)) {
    pending_line line;
    // Written outside the limiter's lock.
    while (take_due(limit, now, &line)) {
      if (line.left_out == 0) {
        error_output(line.level, limit->source, limit->line, "%s", line.text);
      } else {
        error_output(line.level, limit->source, limit->line, "(%u like this left out) %s", line.left_out, line.text);
      }
    }
  }
}

uint32_t log_limits_wait_msec(uint32_t max_msec) {
  const uint64_t due = g_next_due.load(std::memory_order_acquire);
  if (due == kNoneDue) return max_msec;
  const int32_t left = msec_until(static_cast<uint32_t>(due), get_uptime_msec());
  if (left <= 0) return 0;
  return static_cast<uint32_t>(left) < max_msec ? static_cast<uint32_t>(left) : max_msec;
}

void log_limits_set_wake(void (*wake)()) { g_wake.store(wake, std::memory_order_release); }
