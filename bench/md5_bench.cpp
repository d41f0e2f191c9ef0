// MD5 benchmarks, each a pair measured in the same run and reported as a
// ratio at the end:
// - get_md5_info on an unchanged, cached file against a bare stat of it;
// - get_file_md5 of a 50 MiB file (in the page cache) against OpenSSL reading
//   and hashing the same file in-process;
// - cached get_md5_info from 1 to 16 threads against one thread, each thread
//   asking for a file of its own and all for one file, beside a bare stat
//   of such files from as many threads (the machine's own limit).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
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

namespace {

constexpr size_t kBigSize = 50u * 1024u * 1024u;
constexpr int kMaxThreads = 16;

struct bench_files {
  kivtest::TempProgramDir dir;
  std::string small;
  std::string big;
  std::vector<std::string> per_thread;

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
    for (int i = 0; i < kMaxThreads; ++i) {
      const std::string rel = "files/thread_" + std::to_string(i) + ".bin";
      dir.write_file(rel, std::string(64 * 1024, static_cast<char>('A' + i)));
      per_thread.push_back(dir.path(rel));
    }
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

// get_md5_info on `path` once to cache it, then for every iteration.
void ask_cached(benchmark::State& state, const std::string& path) {
  char md5[33];
  if (get_md5_info(path.c_str(), md5, sizeof(md5), nullptr) != 0) {
    state.SkipWithError("first get_md5_info failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_md5_info(path.c_str(), md5, sizeof(md5), nullptr));
  }
}

void BM_get_md5_info_cached(benchmark::State& state) { ask_cached(state, files().small); }
BENCHMARK(BM_get_md5_info_cached);

void BM_get_file_md5_50MiB(benchmark::State& state) {
  const std::string& path = files().big;
  char md5[33];
  for (auto _ : state) {
    if (get_file_md5(path.c_str(), md5, sizeof(md5)) != 0) state.SkipWithError("get_file_md5 failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigSize));
}
BENCHMARK(BM_get_file_md5_50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same file read with open and read in 64 KiB blocks and
// hashed by the platform's crypto library, in-process.
void BM_openssl_md5_50MiB(benchmark::State& state) {
  const std::string& path = files().big;
  std::vector<unsigned char> buf(64 * 1024);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    ssize_t n = 0;
    while (ok && (n = ::read(fd, buf.data(), buf.size())) > 0) {
      ok = EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && n == 0 && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("OpenSSL MD5 of the file failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigSize));
}
BENCHMARK(BM_openssl_md5_50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Cached get_md5_info from 1 to 16 threads at once: each thread asks for a
// file of its own, as callers asking about different images do.
void BM_get_md5_info_cached_threads(benchmark::State& state) {
  ask_cached(state, files().per_thread[static_cast<size_t>(state.thread_index())]);
}
BENCHMARK(BM_get_md5_info_cached_threads)->ThreadRange(1, kMaxThreads)->UseRealTime();

// The same with every thread asking for one file: the entry hit by all.
void BM_get_md5_info_cached_shared_threads(benchmark::State& state) { ask_cached(state, files().small); }
BENCHMARK(BM_get_md5_info_cached_shared_threads)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

// The machine's limit beside them: the stat each cached call makes, of a
// file per thread and of one file for all, alone.
void stat_loop(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    struct stat st{};
    benchmark::DoNotOptimize(::stat(path.c_str(), &st));
  }
}
void BM_stat_own_file_threads(benchmark::State& state) {
  stat_loop(state, files().per_thread[static_cast<size_t>(state.thread_index())]);
}
BENCHMARK(BM_stat_own_file_threads)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
void BM_stat_shared_file_threads(benchmark::State& state) { stat_loop(state, files().small); }
BENCHMARK(BM_stat_shared_file_threads)->Threads(1)->Threads(kMaxThreads)->UseRealTime();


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
  reporter.print_ratio("get_file_md5 / OpenSSL in-process (50 MiB)", "BM_get_file_md5_50MiB/real_time",
                       "BM_openssl_md5_50MiB/real_time");
  reporter.print_figure("md5_file", "BM_get_file_md5_50MiB/real_time", "BM_openssl_md5_50MiB/real_time");
  reporter.print_figure("md5_cached", "BM_get_md5_info_cached", "BM_stat_unchanged_file");
  reporter.print_speedup("md5_threads", "BM_get_md5_info_cached_threads/real_time/threads:1",
                         "BM_get_md5_info_cached_threads/real_time/threads:16");
  reporter.print_speedup("md5_shared_threads", "BM_get_md5_info_cached_shared_threads/real_time/threads:1",
                         "BM_get_md5_info_cached_shared_threads/real_time/threads:16");
  reporter.print_speedup("stat_own_threads", "BM_stat_own_file_threads/real_time/threads:1",
                         "BM_stat_own_file_threads/real_time/threads:16");
  reporter.print_speedup("stat_threads", "BM_stat_shared_file_threads/real_time/threads:1",
                         "BM_stat_shared_file_threads/real_time/threads:16");
  benchmark::Shutdown();
  return 0;
}
