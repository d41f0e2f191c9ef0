// The exec storm of scripts/bench.sh: starts `/bin/true capstorm<tag>-<n>`
// (n = 0, 1, ...) at a fixed rate, so a watcher's captures of exactly these
// processes can be counted by their unique command lines.
//
//   bench_storm --tag T [--rate R] [--count N] [--seconds S] [--threads K]
//
// R execs a second (0: as fast as the machine gives), until N are started
// or S seconds have passed, whichever comes first (0: no limit; at least
// one limit is needed). K threads share the schedule (default: one per
// 1,000 execs a second, at most 8; 8 for rate 0); a thread behind its
// schedule starts its next process at once. The children are reaped by
// the kernel (SIGCHLD ignored). Prints one line:
//   storm: started=<n> failed=<n> elapsed=<s> rate=<achieved per second>
#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr, "usage: bench_storm --tag T [--rate R] [--count N] [--seconds S] [--threads K]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tag;
  double rate = 0, seconds = 0;
  long count = 0;
  int threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--tag") {
      tag = value;
    } else if (key == "--rate") {
      rate = std::atof(value);
    } else if (key == "--count") {
      count = std::atol(value);
    } else if (key == "--seconds") {
      seconds = std::atof(value);
    } else if (key == "--threads") {
      threads = std::atoi(value);
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || tag.empty() || rate < 0 || (count <= 0 && seconds <= 0)) return usage();
  if (threads <= 0) threads = rate == 0 ? 8 : std::clamp(static_cast<int>(rate / 1000) + 1, 1, 8);

  signal(SIGCHLD, SIG_IGN);
  const std::string prefix = "capstorm" + tag + "-";
  std::atomic<long> next{0}, started{0}, failed{0};
  const auto start = clock_type::now();
  const auto deadline = seconds > 0 ? start + std::chrono::duration_cast<clock_type::duration>(
                                                  std::chrono::duration<double>(seconds))
                                    : clock_type::time_point::max();
  auto worker = [&] {
    char true_path[] = "/bin/true";
    for (;;) {
      const long n = next.fetch_add(1);
      if (count > 0 && n >= count) return;
      if (rate > 0) {
        const auto due = start + std::chrono::duration_cast<clock_type::duration>(
                                     std::chrono::duration<double>(static_cast<double>(n) / rate));
        if (due >= deadline) return;
        std::this_thread::sleep_until(due);
      }
      if (clock_type::now() >= deadline) return;
      std::string arg = prefix + std::to_string(n);
      char* args[] = {true_path, arg.data(), nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, true_path, nullptr, nullptr, args, environ) == 0) {
        started.fetch_add(1);
      } else {
        failed.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("storm: started=%ld failed=%ld elapsed=%.3f rate=%.0f\n", started.load(), failed.load(), elapsed,
              static_cast<double>(started.load()) / elapsed);
  return failed.load() == 0 ? 0 : 1;
}
