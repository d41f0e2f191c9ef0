// Loss figures for a burst of execs on Linux: how many of the burst's
// processes reach the ETW stand-in's callback, and how many of those the
// plug-in's ring queues or drops, with the real /proc reader in the callback
// and the real consumer on its own thread. Needs root for the process
// connector (without it the stand-in scans /proc and short-lived processes
// are missed, which the figures then show).
//
//   bench_etw_burst [execs=2000] [consumer_us=0]
//
// consumer_us adds that much work per consumed event, standing in for a
// pipeline slower than the one of a bare context.
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "intake/consumer.h"
#include "intake/consumer_testing.h"
#include "intake/etw_subscription.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "plugin_fixture.h"
#include "test_support.h"

extern char** environ;

namespace {

std::mutex g_mutex;
std::set<uint32_t> g_burst;     // guarded by g_mutex
std::set<uint32_t> g_arrived;   // guarded by g_mutex
std::atomic<uint32_t> g_queued{0};
std::atomic<uint32_t> g_dropped{0};
std::set<uint32_t> g_ring_queued;   // guarded by g_mutex: pids the ring took
std::set<uint32_t> g_ring_dropped;  // guarded by g_mutex: pids the callback dropped

int32_t counting_callback(void* arg, const etw_record* record) {
  {
    // posix_spawn may return after the exec event arrived: every pid is
    // remembered, and the burst's are picked out at the end.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_arrived.insert(record->pid);
  }
  int32_t rc = etw_proc_callback(arg, record);
  std::lock_guard<std::mutex> lock(g_mutex);
  (rc == 0 ? g_ring_queued : g_ring_dropped).insert(record->pid);
  if (rc == 0) {
    g_queued.fetch_add(1);
  } else {
    g_dropped.fetch_add(1);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int execs = argc > 1 ? std::atoi(argv[1]) : 2000;
  int consumer_us = argc > 2 ? std::atoi(argv[2]) : 0;
  kivtest::set_env("KIV_LOG_LEVEL", "0");
  kiv_log_reload_level();
  kivtest::fresh_context();
  if (proc_ring_create(&g_process_context) != 0) return 1;
  kivtest::LogCapture log;

  void* etw = dll_open("mur_etw.2.dll");
  auto set_cb = etw != nullptr ? reinterpret_cast<etw_set_cb_fn>(dll_get_addr(etw, "etw_set_cb")) : nullptr;
  if (set_cb == nullptr || set_cb(ETW_FLAG_PROCESS, counting_callback) != 0) {
    std::fprintf(stderr, "cannot start the ETW stand-in\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Count only what arrives from now on.
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_arrived.clear();
  }
  g_queued = 0;
  g_dropped = 0;

  std::atomic<bool> running{true};
  std::thread consumer([&] {
    while (running.load()) {
      bool had = proc_ring_test_pending() != 0;
      proc_ring_consume();
      if (had && consumer_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(consumer_us));
    }
  });

  char true_path[] = "/bin/true";
  char* args[] = {true_path, nullptr};
  std::vector<pid_t> pids;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < execs; ++i) {
    pid_t pid = 0;
    if (posix_spawn(&pid, true_path, nullptr, nullptr, args, environ) != 0) continue;
    pids.push_back(pid);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_burst.insert(static_cast<uint32_t>(pid));
  }
  double spawn_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);

  // Wait until nothing new arrives for a second.
  size_t last = 0;
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t now = 0;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (uint32_t pid : g_burst) now += g_arrived.count(pid);
    }
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  while (proc_ring_test_pending() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  running = false;
  etw_record wake{};
  wake.image_name = "wake";
  static const uint16_t wake_cmd[] = {'w', 0};
  wake.command_line = wake_cmd;
  wake.pid = 1;
  etw_proc_callback(nullptr, &wake);
  consumer.join();

  size_t arrived = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (uint32_t pid : g_burst) arrived += g_arrived.count(pid);
  }
  std::printf("execs spawned:                 %zu in %.3f s (%.0f/s)\n", pids.size(), spawn_s,
              static_cast<double>(pids.size()) / spawn_s);
  std::printf("reached the stand-in callback: %zu (lost by the stand-in: %zu)\n", arrived, pids.size() - arrived);
  std::printf("ring (all records in the window, burst and others): queued %u, dropped %u "
              "(\"proc ring buffer full\": %zu, read failures: %zu)\n",
              g_queued.load(), g_dropped.load(), log.count("proc ring buffer full"),
              log.count("ETW read event info failed"));
  size_t ours_failed = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const std::string& m : log.messages("cap_process_windows")) {
      unsigned pid = 0;
      if (std::sscanf(m.c_str(), "ETW read event info failed: pid %u", &pid) == 1 && g_burst.count(pid) != 0) {
        ++ours_failed;
      }
    }
  }
  size_t ours_queued = 0, ours_dropped = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (uint32_t pid : g_burst) {
      ours_queued += g_ring_queued.count(pid);
      ours_dropped += g_ring_dropped.count(pid);
    }
  }
  std::printf("the burst's records in the ring: queued %zu, dropped %zu (read failures among them: %zu)\n",
              ours_queued, ours_dropped, ours_failed);
  return 0;
}
