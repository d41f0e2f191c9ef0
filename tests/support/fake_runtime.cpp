/*
 * Stands in for the agent's runtime calls with functions that record their arguments in one shared
 * FakeRuntime and return the result a test has preset. Nothing happens behind the test's back: an
 * armed timer waits in a list until fire_timers runs its callback, and a thread starts only when
 * create_thread_runs is set. The recording is guarded by the non-recursive mutex `mu`, so code
 * that calls back into the fakes has to run with it released.
 */
#include "fake_runtime.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "fake_runtime_os.h"

namespace kivtest {

namespace {
FakeRuntime g_fake;
}

FakeRuntime& fake_runtime() { return g_fake; }

// Waits for no thread that a create call started; such a thread may still record its calls after
// the reset.
void FakeRuntime::reset() {
  std::lock_guard<std::mutex> lock(mu);
  create_thread_result = 0;
  create_thread_gives_handle = true;
  create_thread_runs = false;
  create_thread_calls = 0;
  thread_func = nullptr;
  thread_arg = nullptr;
  thread_attr = nullptr;
  thread_stack = nullptr;
  thread_flags = 0;
  thread_id_in = 0xFFFFFFFFu;
  thread_handle = nullptr;
  handle_close_calls = 0;
  terminate_calls = 0;
  closed_handle = nullptr;
  terminated_handle = nullptr;
  terminate_code = 0;
  timer_start_fails = false;
  timer_start_calls = 0;
  timers.clear();
  loop_nowait_calls = 0;
  loop_nowait_flag = 0;
  loop_once_calls = 0;
  reg_result = 0;
  reg_calls = 0;
  reg_name.clear();
  reg_ops = nullptr;
  reg_ops_copy = ipc_handler_ops{};
  status_change_calls = 0;
  status_modules.clear();
  status_texts.clear();
  response_result = 0;
  responses.clear();
}

size_t FakeRuntime::pending_timers() {
  std::lock_guard<std::mutex> lock(mu);
  size_t n = 0;
  for (const FakeTimer& t : timers) n += t.fired ? 0 : 1;
  return n;
}

int FakeRuntime::fire_timers() {
  // Copies are needed because a callback that arms a timer grows `timers`, which may move its
  // elements. Marking a timer fired before its callback runs keeps a nested fire_timers from
  // running it twice.
  std::vector<FakeTimer> due;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (FakeTimer& t : timers) {
      if (!t.fired) {
        t.fired = true;
        due.push_back(t);
      }
    }
  }
  // Callbacks run without the lock: they may arm new timers.
  for (const FakeTimer& t : due) t.cb(t.arg);
  return static_cast<int>(due.size());
}

}  // namespace kivtest

using kivtest::g_fake;

extern "C" {

// The mutex is taken twice and released in between, because fake_thread_handle_make may lock `mu`
// itself (the Linux one does) and would deadlock. The handle and the thread do not depend on
// create_thread_result, so a test can combine a failing result with either.
int32_t cl_ev_create_isolated_thread(cl_thread_handle* handle, void* attr, void* stack, cl_thread_func func,
                                     void* arg, uint32_t flags, uint32_t* id) {
  bool runs = false;
  bool gives_handle = false;
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> lock(g_fake.mu);
    ++g_fake.create_thread_calls;
    g_fake.thread_func = func;
    g_fake.thread_arg = arg;
    g_fake.thread_attr = attr;
    g_fake.thread_stack = stack;
    g_fake.thread_flags = flags;
    g_fake.thread_id_in = id != nullptr ? *id : 0xFFFFFFFFu;
    runs = g_fake.create_thread_runs;
    gives_handle = g_fake.create_thread_gives_handle;
    result = g_fake.create_thread_result;
  }
  if (runs && func != nullptr) {
    // Nobody joins this thread, so whatever `arg` points to must outlive func. It may already run
    // before the caller has received its handle.
    std::thread([func, arg] { func(arg); }).detach();
  }
  cl_thread_handle h = gives_handle ? kivtest::fake_thread_handle_make() : nullptr;
  {
    std::lock_guard<std::mutex> lock(g_fake.mu);
    g_fake.thread_handle = h;
  }
  if (handle != nullptr) *handle = h;
  if (id != nullptr) *id = 1;
  return result;
}

cl_timer* cl_timer_start(uint32_t ms, cl_timer_cb cb, void* arg) {
  std::lock_guard<std::mutex> lock(g_fake.mu);
  ++g_fake.timer_start_calls;
  if (g_fake.timer_start_fails || cb == nullptr) return nullptr;
  g_fake.timers.push_back(kivtest::FakeTimer{ms, cb, arg, false});
  // An opaque, non-null token: callers only compare it with null.
  return reinterpret_cast<cl_timer*>(g_fake.timers.size());
}

int32_t cl_ev_loop_nowait(int32_t flag) {
  std::lock_guard<std::mutex> lock(g_fake.mu);
  ++g_fake.loop_nowait_calls;
  g_fake.loop_nowait_flag = flag;
  return 0;
}

int32_t cl_event_loop_once(void) {
  std::lock_guard<std::mutex> lock(g_fake.mu);
  ++g_fake.loop_once_calls;
  return 0;
}

int32_t reg_ipc_handler(const char* name, ipc_handler_ops* ops) {
  std::lock_guard<std::mutex> lock(g_fake.mu);
  ++g_fake.reg_calls;
  g_fake.reg_name = name != nullptr ? name : "";
  g_fake.reg_ops = ops;
  // With null `ops` the copy of an earlier registration stays.
  if (ops != nullptr) g_fake.reg_ops_copy = *ops;
  return g_fake.reg_result;
}

int32_t handle_kiv_status_change_default(void*, void*, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> lock(g_fake.mu);
  ++g_fake.status_change_calls;
  return 0;
}

int32_t status_output(const char* module, const char* format, ...) {
  if (format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  // The measuring pass uses up its argument list, so it gets a copy and `args` remains for the
  // real one. For "ab", n is 2: the text grows to 3 bytes for the terminator and is cut back to 2.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  va_end(args);
  std::lock_guard<std::mutex> lock(g_fake.mu);
  g_fake.status_modules.emplace_back(module != nullptr ? module : "");
  g_fake.status_texts.push_back(text);
  return n;
}

int32_t kiv_ipc_response(void* request, void* message, uint32_t sequence, int32_t status, const char* text,
                         uint32_t len) {
  std::lock_guard<std::mutex> lock(g_fake.mu);
  kivtest::FakeResponse r;
  r.request = request;
  r.message = message;
  r.sequence = sequence;
  r.status = status;
  r.len = len;
  // Stops at `len` bytes or the first NUL: "abc" with len 2 is kept as "ab", with len 10 as "abc",
  // while r.len keeps the number passed.
  if (text != nullptr) r.text.assign(text, strnlen(text, len));
  g_fake.responses.push_back(r);
  return g_fake.response_result;
}

}  // extern "C"
