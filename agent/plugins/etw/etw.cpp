// etw_set_cb and the delivery thread of the ETW stand-in, and the call that
// tells a development host that a subscription runs.
#include <condition_variable>
#include <deque>
#include <thread>

#include "etw_source.h"
#include "kivbase.h"
#include "plugins/etw.h"
#include "record_queue.h"
#include "stand_in_lock.h"

namespace etw {
namespace {

// Beyond this many waiting records a new one is lost; far above any
// burst the delivery thread cannot drain.
constexpr size_t kQueueMax = 1u << 20;

struct state {
  kiv_stand_in::checked_mutex mutex;
  std::condition_variable ready;
  record_queue queue KIV_GUARDED_BY(mutex){kQueueMax};
  etw_proc_cb callback KIV_GUARDED_BY(mutex) = nullptr;
  bool running KIV_GUARDED_BY(mutex) = false;     // the source runs
  bool delivering KIV_GUARDED_BY(mutex) = false;  // the delivery thread runs
  bool calling KIV_GUARDED_BY(mutex) = false;     // a callback runs, on either thread
  etw_stub_subscribed_cb subscribed KIV_GUARDED_BY(mutex) = nullptr;
  void* subscribed_arg KIV_GUARDED_BY(mutex) = nullptr;
};

// Made on first use and never freed: the threads run until the process ends.
state& shared() {
  static state* s = new state();
  return *s;
}

void call(etw_proc_cb callback, const proc_record& record) {
  etw_record out{};
  out.kind = 0;
  out.pid = record.pid;
  out.ppid = record.ppid;
  out.session_id = record.session_id;
  out.image_name = record.image_name.c_str();
  out.command_line = reinterpret_cast<const uint16_t*>(record.command_line.c_str());
  callback(nullptr, &out);
}

// Takes every waiting record at each wake-up: one wake and one hold of the
// mutex for all that came meanwhile. It waits while a call runs on the
// source's thread, which keeps the order and one call at a time.
void deliver() {
  state& s = shared();
  std::deque<proc_record> batch;
  for (;;) {
    etw_proc_cb callback = nullptr;
    {
      kiv_stand_in::checked_lock lock(s.mutex);
      while (s.queue.empty() || s.calling) lock.wait(s.ready);
      s.queue.take_all(&batch);
      callback = s.callback;
      s.calling = true;
    }
    if (callback != nullptr) {
      for (const proc_record& record : batch) call(callback, record);
    }
    batch.clear();
    kiv_stand_in::checked_lock lock(s.mutex);
    s.calling = false;
  }
}

// Queues `record` (the caller holds the mutex): true when it is the first
// of a run, whose push must wake the delivery thread. A delivery thread that
// is not waiting takes the record with the ones before it.
bool queue_locked(state& s, proc_record&& record) KIV_REQUIRES(s.mutex) {
  const bool was_empty = s.queue.empty();
  return s.queue.push(std::move(record)) && was_empty;
}

}  // namespace

void push(proc_record&& record) {
  state& s = shared();
  bool wake = false;
  {
    kiv_stand_in::checked_lock lock(s.mutex);
    wake = queue_locked(s, std::move(record));
  }
  if (wake) s.ready.notify_one();
}

void offer(proc_record&& record) {
  state& s = shared();
  etw_proc_cb callback = nullptr;
  {
    kiv_stand_in::checked_lock lock(s.mutex);
    if (!s.queue.empty() || s.calling || s.callback == nullptr) {
      if (queue_locked(s, std::move(record))) s.ready.notify_one();
      return;
    }
    s.calling = true;
    callback = s.callback;
  }
  call(callback, record);
  bool waiting = false;
  {
    kiv_stand_in::checked_lock lock(s.mutex);
    s.calling = false;
    waiting = !s.queue.empty();
  }
  // Records pushed meanwhile by another thread wait for the delivery thread.
  if (waiting) s.ready.notify_one();
}

uint32_t next_utf8(const std::string& text, size_t i, size_t* bytes) {
  *bytes = 1;
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return c;
  size_t n = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1Fu;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0Fu;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07u;
  } else {
    return 0xFFFD;  // a stray continuation or invalid lead byte
  }
  if (i + n > text.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (cc & 0x3Fu);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  *bytes = n;
  return cp;
}

std::u16string widen_utf8(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0, n = 0; i < text.size(); i += n) {
    uint32_t cp = next_utf8(text, i, &n);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace etw

namespace etw {
namespace {

int32_t subscribe(state& s, etw_proc_cb callback) {
  kiv_stand_in::checked_lock lock(s.mutex);
  s.callback = callback;
  if (s.running) return 0;
  if (!s.delivering) {
    try {
      std::thread(deliver).detach();
    } catch (...) {
      error_output(0, kSource, __LINE__, "cannot start the delivery thread");
      return -1;
    }
    s.delivering = true;
  }
  if (!source_start()) return -1;
  s.running = true;
  return 0;
}

}  // namespace
}  // namespace etw

extern "C" MUR_ETW_API int32_t etw_set_cb(uint32_t flags, etw_proc_cb callback) {
  if ((flags & ETW_FLAG_PROCESS) == 0 || callback == nullptr) return -1;
  etw::state& s = etw::shared();
  if (etw::subscribe(s, callback) != 0) return -1;
  etw_stub_subscribed_cb told = nullptr;
  void* arg = nullptr;
  {
    kiv_stand_in::checked_lock lock(s.mutex);
    told = s.subscribed;
    arg = s.subscribed_arg;
  }
  if (told != nullptr) told(arg);
  return 0;
}

extern "C" MUR_ETW_API void etw_stub_on_subscribed(etw_stub_subscribed_cb cb, void* arg) {
  etw::state& s = etw::shared();
  kiv_stand_in::checked_lock lock(s.mutex);
  s.subscribed = cb;
  s.subscribed_arg = arg;
}
