// The console output of Google Benchmark plus the mean real time per
// iteration of every run, so a benchmark can print the ratio of two runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }

  // Prints "<what>: <a/b> (a t_a us / b t_b us)"; nothing when either run is missing.
  void print_ratio(const char* what, const std::string& a, const std::string& b) const {
    auto ia = seconds_.find(a);
    auto ib = seconds_.find(b);
    if (ia == seconds_.end() || ib == seconds_.end() || ib->second <= 0) return;
    std::printf("%s: %.3f (%s %.3f us / %s %.3f us)\n", what, ia->second / ib->second, a.c_str(), ia->second * 1e6,
                b.c_str(), ib->second * 1e6);
  }

 private:
  std::map<std::string, double> seconds_;
};
