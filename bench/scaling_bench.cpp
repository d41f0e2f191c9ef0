// How the exports scale with the number of calling threads: the same call
// made by 1 and by 16 threads at once, and the throughput of 16 against 1
// printed at the end. The calls are those other plug-ins make:
// - _query_process_info of this process with its ancestors (depth 0) and
//   alone (depth 1), served from the process table and the parent relations
//   once warm, with the real reader of this OS;
// - get_md5_info of an unchanged, cached file, beside a bare stat of it
//   (the part of each call the kernel does).
// The module registry holds a live line of this process, as the agent's does,
// written a few seconds before the first call.
// Log level 2.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "cap_process_api.h"
#include "core/context.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "plugin_fixture.h"
#include "test_support.h"

namespace {

constexpr int kThreads = 16;

struct scaling_setup {
  kivtest::TempProgramDir dir;
  std::string file;
  int32_t self = static_cast<int32_t>(getpid());

  scaling_setup() {
    kivtest::set_env("KIV_LOG_LEVEL", "2");
    kiv_log_reload_level();
    kivtest::fresh_context(512, 1024, 0);
    dir.write_file("var/run/agent_modules", kivtest::live_module_line("cap_process"));
    dir.write_file("files/small.bin", std::string(64 * 1024, 's'));
    file = dir.path("files/small.bin");
    // The registry is kept parsed only once it has not changed for 2 s, as
    // the agent's long-lived one has not.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
};

scaling_setup& setup() {
  static scaling_setup* s = new scaling_setup();
  return *s;
}

void query(benchmark::State& state, int32_t depth) {
  const int32_t self = setup().self;
  if (_init_process_info(16) != 0) state.SkipWithError("no tree nodes");
  // Warm: the chain is in the table and the relations are learnt.
  if (_query_process_info(self, depth) != 0) state.SkipWithError("query failed");
  for (auto _ : state) {
    if (_query_process_info(self, depth) != 0) {
      state.SkipWithError("query failed");
      break;
    }
  }
  _free_process_info();
  state.SetItemsProcessed(state.iterations());
}

void BM_query_tree(benchmark::State& state) { query(state, 0); }
BENCHMARK(BM_query_tree)->Threads(1)->Threads(kThreads)->UseRealTime();

void BM_query_process(benchmark::State& state) { query(state, 1); }
BENCHMARK(BM_query_process)->Threads(1)->Threads(kThreads)->UseRealTime();

void BM_get_md5_info_cached(benchmark::State& state) {
  const std::string& path = setup().file;
  char md5[33];
  if (get_md5_info(path.c_str(), md5, sizeof(md5), nullptr) != 0) state.SkipWithError("get_md5_info failed");
  for (auto _ : state) benchmark::DoNotOptimize(get_md5_info(path.c_str(), md5, sizeof(md5), nullptr));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_get_md5_info_cached)->Threads(1)->Threads(kThreads)->UseRealTime();

void BM_stat(benchmark::State& state) {
  const std::string& path = setup().file;
  for (auto _ : state) {
    struct stat st{};
    benchmark::DoNotOptimize(::stat(path.c_str(), &st));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_stat)->Threads(1)->Threads(kThreads)->UseRealTime();

// The console output, and the throughput of each run kept by its name.
class scaling_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rate_[run.benchmark_name()] = it->second.value;
    }
  }

  void print_scaling(const char* name) const {
    const std::string base = std::string(name) + "/real_time";
    auto one = rate_.find(base + "/threads:1");
    auto many = rate_.find(base + "/threads:" + std::to_string(kThreads));
    if (one == rate_.end() || many == rate_.end() || one->second <= 0) return;
    std::printf("%s, 1 to %d threads: %.2fx (%.0f/s to %.0f/s)\n", name, kThreads, many->second / one->second,
                one->second, many->second);
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();
  std::printf("cores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  scaling_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"BM_query_tree", "BM_query_process", "BM_get_md5_info_cached", "BM_stat"}) {
    reporter.print_scaling(name);
  }
  benchmark::Shutdown();
  return 0;
}
