// The plug-in's resident memory from 500,000 to 1,000,000 events: one
// million process-creation events, each of a new command line, cycling
// through 30,000 pids under one parent chain, through the whole pipeline
// (fake process reader, the default table and window sizes, the upload
// plug-in replaced by a function that only takes the text). Whatever the
// plug-in keeps per event must be bounded by its tables: the second half
// of the run may not grow the resident set.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_pipeline.h"
#include "cap_process_api.h"
#include "core/context.h"
#include "fake_reader.h"
#include "intake/dispatch.h"
#include "kiv_testing.h"
#include "kivbase.h"
#include "md5/md5_db.h"
#include "pipeline/stage.h"
#include "pipeline/upload_testing.h"
#include "plugin_fixture.h"
#include "test_support.h"
#include "wall_clock_testing.h"

namespace {

int32_t bench_header(log_ctm_header* header) { return fill_bench_header(header, "10.0.0.2"); }

int32_t bench_upload(int32_t, const char*, uint32_t, int32_t) { return 0; }

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  kivtest::TempProgramDir dir;
  kivtest::FakeReader reader;
  bench_context(512, 1024, 2048);
  g_process_context.md5_db_max = 102400;
  if (MD5_db_create(&g_process_context.md5_db, true) != 0) std::fprintf(stderr, "no MD5 database\n");
  bench_pipeline(bench_header, bench_upload);

  const int32_t chain[] = {900, 800, 700};
  std::vector<std::string> images;
  for (int i = 0; i < 3; ++i) {
    const std::string rel = "images/parent_" + std::to_string(i);
    dir.write_file(rel, std::string(4096, static_cast<char>('p' + i)));
    images.push_back(dir.path(rel));
    reader.add({chain[i], i == 2 ? 1 : chain[i + 1], images.back(), images.back() + " --serve", "root", "/"});
  }
  dir.write_file("images/child", std::string(4096, 'c'));
  std::string img = dir.path("images/child");
  std::string user = "bench_user", cwd = dir.root();
  // Images just written are hashed again until their second is over; the
  // plug-in's clock runs ahead, as if they were older.
  kivtest::wall_clock_run_ahead_ns(2000000000);

  long half_rss = 0;
  const uint64_t uploaded_before = g_process_context.exec_upload.get();
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < total; ++i) {
    const int32_t pid = 2000 + static_cast<int32_t>(i % 30000);
    std::string cmd = img + " --job " + std::to_string(i);
    proc_event event = bench_event(static_cast<uint32_t>(pid), 900, img, cmd, user, cwd);
    set_data(&event);
    if (i + 1 == total / 2) half_rss = rss_kib();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long end_rss = rss_kib();
  const uint64_t uploaded = g_process_context.exec_upload.get() - uploaded_before;
  std::printf("%ld events in %.1f s (%.2f us each), %llu uploaded; resident %ld KiB after %ld, %ld KiB after %ld\n",
              total, s, s * 1e6 / static_cast<double>(total), static_cast<unsigned long long>(uploaded), half_rss,
              total / 2, end_rss, total);
  if (uploaded != static_cast<uint64_t>(total)) {
    std::printf("bench-figure|memory|- (only %llu of %ld events uploaded)|-|-\n",
                static_cast<unsigned long long>(uploaded), total);
    return 1;
  }
  std::printf("bench-figure|memory|%+ld KiB|%ld KiB at %ld events|-\n", end_rss - half_rss, half_rss, total / 2);
  return 0;
}
