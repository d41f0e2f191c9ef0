// The lookup exports from 1 to 16 threads at once against one thread:
// _query_process_info of one process (depth 1) and the tree query of its
// whole ancestry (depth 0, and 15, which asks the same), over the real
// process reader. The queried chain is this benchmark's own (it, the shell
// that started it, ... up to the system), read from the system once and
// then served from the process table, as the other plug-ins' repeated
// lookups of live processes are.
//
// The module registry holds a live line of this process as the agent's
// does, and with --with-monitor also the agent monitor's ("tarn_monitor", a
// child of this process that only waits): the agent's real case, in which
// the monitor's pid is found once and kept. Without it every query looks
// at the registry again. The figures' keys end in _monitor with it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "ratio_reporter.h"
#include "cap_process_api.h"
#include "core/context.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "md5/md5_db.h"
#include "plugin_fixture.h"
#include "process/ancestry.h"
#include "test_support.h"

namespace {

constexpr int kMaxThreads = 16;

void run_queries(benchmark::State& state, int32_t depth) {
  if (_init_process_info(16) != 0) {
    state.SkipWithError("_init_process_info failed");
    return;
  }
  const int32_t pid = static_cast<int32_t>(getpid());
  for (auto _ : state) {
    if (_query_process_info(pid, depth) != 0) {
      state.SkipWithError("_query_process_info failed");
      break;
    }
    benchmark::DoNotOptimize(_pick_process_info(0));
  }
  _free_process_info();
}

void BM_query_process_info(benchmark::State& state) { run_queries(state, 1); }
BENCHMARK(BM_query_process_info)->ThreadRange(1, kMaxThreads)->UseRealTime();

void BM_tree_query(benchmark::State& state) { run_queries(state, 0); }
BENCHMARK(BM_tree_query)->ThreadRange(1, kMaxThreads)->UseRealTime();

void BM_tree_query_depth15(benchmark::State& state) { run_queries(state, 15); }
BENCHMARK(BM_tree_query_depth15)->ThreadRange(1, kMaxThreads)->UseRealTime();

// A process that waits until it is killed: the monitor's stand-in.
pid_t start_waiting_child() {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  return child;
}

// Takes --with-monitor out of argv; true when it was there.
bool take_monitor_flag(int* argc, char** argv) {
  bool found = false;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], "--with-monitor") == 0) {
      found = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_monitor = take_monitor_flag(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kivtest::set_env("KIV_LOG_LEVEL", "1");
  kiv_log_reload_level();
  kivtest::TempProgramDir dir;  // the MD5 database's and the registry's home
  // Made before any thread runs; started before its registry line's time.
  const pid_t monitor = with_monitor ? start_waiting_child() : -1;
  std::string registry = kivtest::live_module_line("cap_process");
  if (monitor > 0) registry += std::to_string(monitor) + " tarn_monitor " + std::to_string(std::time(nullptr)) + "\n";
  dir.write_file("var/run/agent_modules", registry);
  // The registry is kept parsed only once it has not changed for 2 s, as
  // the agent's long-lived one has not.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  kivtest::fresh_context(512, 1024);
  g_process_context.md5_db_max = 102400;
  if (MD5_db_create(&g_process_context.md5_db, true) != 0) std::fprintf(stderr, "no MD5 database\n");
  // The chain's first read (and the hashing of its images) happens here.
  _init_process_info(16);
  if (_query_process_info(static_cast<int32_t>(getpid()), 0) != 0) std::fprintf(stderr, "first query failed\n");
  _free_process_info();
  if (with_monitor && monitor_pid.load() != static_cast<uint32_t>(monitor)) {
    std::fprintf(stderr, "the monitor %d was not found in the registry\n", static_cast<int>(monitor));
  }
  std::printf("monitor registered: %s\n", with_monitor ? "yes" : "no");
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string suffix = with_monitor ? "_monitor" : "";
  reporter.print_speedup(("query_threads" + suffix).c_str(), "BM_query_process_info/real_time/threads:1",
                         "BM_query_process_info/real_time/threads:16");
  reporter.print_speedup(("tree_threads" + suffix).c_str(), "BM_tree_query/real_time/threads:1",
                         "BM_tree_query/real_time/threads:16");
  reporter.print_speedup(("tree15_threads" + suffix).c_str(), "BM_tree_query_depth15/real_time/threads:1",
                         "BM_tree_query_depth15/real_time/threads:16");
  benchmark::Shutdown();
  if (monitor > 0) {
    kill(monitor, SIGKILL);
    waitpid(monitor, nullptr, 0);
  }
  return 0;
}
