// The console output of Google Benchmark plus the real time per iteration of
// every repetition of every run, so a benchmark can print the ratio of two
// runs measured in the same process. With --benchmark_repetitions=N and
// --benchmark_enable_random_interleaving=true the repetitions of the two
// runs alternate, and the ratio given is the median of the N pairwise ratios
// (repetition i of one over repetition i of the other): on a shared machine
// absolute times are noise, ratios of neighbours much less so.
//
// print_figure writes one line for scripts/bench.sh to collect:
//   bench-figure|<key>|<ours>|<reference>|<ratio>
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type == Run::RT_Aggregate) continue;
      seconds_[run.benchmark_name()].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
    }
  }

  static double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  // Median seconds per iteration of a run over its repetitions; -1 when it is missing.
  double median_time(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? -1 : median(it->second);
  }

  // Median of the pairwise ratios a_i / b_i; -1 when either run is missing.
  double median_ratio(const std::string& a, const std::string& b) const {
    auto ia = seconds_.find(a);
    auto ib = seconds_.find(b);
    if (ia == seconds_.end() || ib == seconds_.end()) return -1;
    std::vector<double> ratios;
    for (size_t i = 0; i < ia->second.size() && i < ib->second.size(); ++i) {
      if (ib->second[i] > 0) ratios.push_back(ia->second[i] / ib->second[i]);
    }
    return median(ratios);
  }

  // Prints "<what>: <a/b> (a t_a us / b t_b us)"; nothing when either run is missing.
  void print_ratio(const char* what, const std::string& a, const std::string& b) const {
    const double r = median_ratio(a, b);
    if (r < 0) return;
    std::printf("%s: %.3f (%s %.3f us / %s %.3f us)\n", what, r, a.c_str(), median_time(a) * 1e6, b.c_str(),
                median_time(b) * 1e6);
  }

  // The figure line of a pair: our run a against the reference run b, times
  // in microseconds; "-" for a missing run.
  void print_figure(const char* key, const std::string& a, const std::string& b) const {
    const double ta = median_time(a), tb = median_time(b), r = median_ratio(a, b);
    if (ta < 0 || tb < 0 || r < 0) {
      std::printf("bench-figure|%s|-|-|-\n", key);
      return;
    }
    std::printf("bench-figure|%s|%s|%s|%.2f\n", key, format_us(ta).c_str(), format_us(tb).c_str(), r);
  }

  // The figure line of a scaling: the throughput of run `many` (threads)
  // over that of run `one`, as the median of the pairwise ratios of their
  // times per operation.
  void print_speedup(const char* key, const std::string& one, const std::string& many) const {
    const double r = median_ratio(one, many);
    if (r < 0) {
      std::printf("bench-figure|%s|-|-|-\n", key);
      return;
    }
    std::printf("bench-figure|%s|%.2fx|one thread, %s/op|%.2f\n", key, r, format_us(median_time(one)).c_str(), r);
  }

  static std::string format_us(double seconds) {
    char text[64];
    if (seconds >= 1e-3) {
      std::snprintf(text, sizeof(text), "%.2f ms", seconds * 1e3);
    } else {
      std::snprintf(text, sizeof(text), "%.3g us", seconds * 1e6);
    }
    return text;
  }

 private:
  std::map<std::string, std::vector<double>> seconds_;
};
