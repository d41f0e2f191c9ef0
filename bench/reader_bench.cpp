// The real process reader of this OS on this process: the full read that
// the lookups and the key-information stage make, what the event callback
// reads of a new process (etw_read_event), and the primitives it and the
// ancestry walk call on their own (the user, the image path, the parent of
// pid 1 at the top of every chain). Log level 2.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "cap_process_api.h"
#include "intake/ring.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "os/os.h"
#include "process/record.h"
#include "process/system_read.h"
#include "test_support.h"

namespace {

const uint32_t kSelf = static_cast<uint32_t>(getpid());

void BM_read_process(benchmark::State& state) {
  process_info record;
  for (auto _ : state) {
    proc_info_reset(&record);
    record.pid = static_cast<int32_t>(kSelf);
    if (system_read_process(static_cast<int32_t>(kSelf), &record) != 0) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_read_process);

void BM_etw_read_event(benchmark::State& state) {
  static const char16_t kCommand[] = u"bench_reader_bench --benchmark";
  etw_record record{0, kSelf, 1, 0, "bench_reader_bench", reinterpret_cast<const uint16_t*>(kCommand)};
  proc_event event;
  for (auto _ : state) {
    if (etw_read_event(&record, &event) != 0) state.SkipWithError("read failed");
    proc_event_free(&event);
  }
}
BENCHMARK(BM_etw_read_event);

void BM_user_name(benchmark::State& state) {
  char user[33];
  for (auto _ : state) {
    if (os_real_reader()->user_name(kSelf, user, sizeof(user)) != 0) state.SkipWithError("no user");
  }
}
BENCHMARK(BM_user_name);

void BM_image_path(benchmark::State& state) {
  char path[1024];
  for (auto _ : state) {
    if (os_real_reader()->image_path(kSelf, path, sizeof(path)) != 0) state.SkipWithError("no image");
  }
}
BENCHMARK(BM_image_path);

void BM_parent_of_init(benchmark::State& state) {
  uint32_t parent = 0;
  for (auto _ : state) benchmark::DoNotOptimize(os_real_reader()->get_process_parentid(1, &parent));
}
BENCHMARK(BM_parent_of_init);

}  // namespace

int main(int argc, char** argv) {
  kivtest::set_env("KIV_LOG_LEVEL", "2");
  kiv_log_reload_level();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
