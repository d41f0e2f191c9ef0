// MD5 benchmarks, each a pair measured in the same run and reported as a
// ratio at the end:
// - get_md5_info on an unchanged, cached file against a bare stat of it;
// - get_file_md5 of a 50 MiB file against `openssl dgst -md5` on the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "cap_process_api.h"
#include "core/context.h"
#include "kivbase.h"
#include "md5/md5_db.h"
#include "plugin_fixture.h"
#include "test_support.h"

extern char** environ;

namespace {

constexpr size_t kBigSize = 50u * 1024u * 1024u;

struct bench_files {
  kivtest::TempProgramDir dir;
  std::string small;
  std::string big;

  bench_files() {
    dir.write_file("files/small.bin", std::string(64 * 1024, 's'));
    small = dir.path("files/small.bin");
    std::string content(kBigSize, '\0');
    uint32_t x = 0x12345678u;
    for (char& c : content) {  // not compressible, not sparse
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    dir.write_file("files/big.bin", content);
    big = dir.path("files/big.bin");
  }
};

bench_files& files() {
  static bench_files f;
  return f;
}

void BM_stat_unchanged_file(benchmark::State& state) {
  const std::string& path = files().small;
  for (auto _ : state) {
    struct stat st{};
    benchmark::DoNotOptimize(::stat(path.c_str(), &st));
  }
}
BENCHMARK(BM_stat_unchanged_file);

void BM_get_md5_info_cached(benchmark::State& state) {
  const std::string& path = files().small;
  char md5[33];
  if (get_md5_info(path.c_str(), md5, sizeof(md5), nullptr) != 0) {
    state.SkipWithError("first get_md5_info failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_md5_info(path.c_str(), md5, sizeof(md5), nullptr));
  }
}
BENCHMARK(BM_get_md5_info_cached);

void BM_get_file_md5_50MiB(benchmark::State& state) {
  const std::string& path = files().big;
  char md5[33];
  for (auto _ : state) {
    if (get_file_md5(path.c_str(), md5, sizeof(md5)) != 0) state.SkipWithError("get_file_md5 failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigSize));
}
BENCHMARK(BM_get_file_md5_50MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_openssl_dgst_md5_50MiB(benchmark::State& state) {
  std::string path = files().big;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string prog = "openssl", verb = "dgst", algo = "-md5";
  char* argv[] = {prog.data(), verb.data(), algo.data(), path.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("openssl dgst failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigSize));
}
BENCHMARK(BM_openssl_dgst_md5_50MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  files();
  kivtest::fresh_context(512, 1024);
  g_process_context.md5_db_max = 102400;
  if (MD5_db_create(&g_process_context.md5_db, true) != 0) std::fprintf(stderr, "no MD5 database\n");
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("get_md5_info (cached) / stat", "BM_get_md5_info_cached", "BM_stat_unchanged_file");
  reporter.print_ratio("get_file_md5 / openssl dgst -md5 (50 MiB)", "BM_get_file_md5_50MiB/min_time:2.000/real_time",
                       "BM_openssl_dgst_md5_50MiB/min_time:2.000/real_time");
  benchmark::Shutdown();
  return 0;
}
