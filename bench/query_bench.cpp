// The lookup exports from 1 to 16 threads at once against one thread:
// _query_process_info of one process (depth 1) and the tree query of its
// whole ancestry (depth 0), over the real process reader. The queried chain
// is this benchmark's own (it, the shell that started it, ... up to the
// system), read from the system once and then served from the process
// table, as the other plug-ins' repeated lookups of live processes are.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include "ratio_reporter.h"
#include "cap_process_api.h"
#include "core/context.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "md5/md5_db.h"
#include "plugin_fixture.h"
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kivtest::set_env("KIV_LOG_LEVEL", "1");
  kiv_log_reload_level();
  kivtest::TempProgramDir dir;  // the MD5 database's home
  kivtest::fresh_context(512, 1024);
  g_process_context.md5_db_max = 102400;
  if (MD5_db_create(&g_process_context.md5_db, true) != 0) std::fprintf(stderr, "no MD5 database\n");
  // The chain's first read (and the hashing of its images) happens here.
  _init_process_info(16);
  if (_query_process_info(static_cast<int32_t>(getpid()), 0) != 0) std::fprintf(stderr, "first query failed\n");
  _free_process_info();
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_speedup("query_threads", "BM_query_process_info/real_time/threads:1",
                         "BM_query_process_info/real_time/threads:16");
  reporter.print_speedup("tree_threads", "BM_tree_query/real_time/threads:1", "BM_tree_query/real_time/threads:16");
  benchmark::Shutdown();
  return 0;
}
