// The process reader against ps: one scan of every live process, by the
// plug-in's full system read of each (_get_process_info: parent, image path,
// command line, user, current directory) and by
// `ps -e -o pid,ppid,user,args,cwd` (output to a file), each timed per
// process read. The repetitions of the two alternate; the figure is the
// median of their pairwise ratios.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "cap_process_api.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "plugin_fixture.h"
#include "test_support.h"

extern char** environ;

namespace {

std::vector<int32_t> live_pids() {
  std::vector<int32_t> pids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int32_t>(pid));
  }
  closedir(dir);
  return pids;
}

void BM_reader_per_process(benchmark::State& state) {
  process_info info;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const std::vector<int32_t> pids = live_pids();  // ps lists /proc too
    for (int32_t pid : pids) benchmark::DoNotOptimize(_get_process_info(pid, &info));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s / static_cast<double>(pids.empty() ? 1 : pids.size()));
  }
}
// Each iteration is a whole scan timed per process, so the iteration count
// is fixed: an estimate from the per-process time would make scans by the
// thousand.
BENCHMARK(BM_reader_per_process)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_ps_per_process(benchmark::State& state) {
  char out_path[] = "/tmp/cap_bench_ps_XXXXXX";
  int out = mkstemp(out_path);
  if (out < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  std::string prog = "ps", all = "-e", o = "-o", cols = "pid,ppid,user,args,cwd";
  char* argv[] = {prog.data(), all.data(), o.data(), cols.data(), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_TRUNC, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    const bool ok = posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ) == 0 &&
                    waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!ok) {
      state.SkipWithError("ps failed");
      break;
    }
    size_t lines = 0;
    std::ifstream in(out_path);
    for (std::string line; std::getline(in, line);) ++lines;
    state.SetIterationTime(s / static_cast<double>(lines > 1 ? lines - 1 : 1));  // less the heading
  }
  ::close(out);
  ::unlink(out_path);
}
BENCHMARK(BM_ps_per_process)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kivtest::set_env("KIV_LOG_LEVEL", "1");  // processes ending mid-read are normal here
  kiv_log_reload_level();
  kivtest::fresh_context(512, 1024);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string ours = "BM_reader_per_process/iterations:20/manual_time";
  const std::string ps = "BM_ps_per_process/iterations:10/manual_time";
  reporter.print_ratio("reader / ps, per process", ours, ps);
  reporter.print_figure("reader", ours, ps);
  benchmark::Shutdown();
  return 0;
}
