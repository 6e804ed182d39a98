// A console reporter that also keeps each benchmark's time and rates, so a
// program can print how one run compares with its peer in the same process.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      time_[r.benchmark_name()] = r.GetAdjustedRealTime();
      for (const char* c : {"bytes_per_second", "items_per_second"}) {
        const auto it = r.counters.find(c);
        if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Time of `num` over time of `den` (lower is better).
  std::optional<double> time_ratio(const std::string& num, const std::string& den) const {
    return ratio(time_, num, den);
  }
  // Rate of `num` over rate of `den` (higher is better).
  std::optional<double> rate_ratio(const std::string& num, const std::string& den) const {
    return ratio(rate_, num, den);
  }

  // Prints "<what> <ratio> (target >= <target>: met|MISSED)" for a rate ratio.
  void print_rate_ratio(const char* what, const std::string& num, const std::string& den, double target) const {
    const auto r = rate_ratio(num, den);
    if (!r) {
      std::printf("%-44s n/a\n", what);
      return;
    }
    std::printf("%-44s %8.2f   (target >= %.2f: %s)\n", what, *r, target, *r >= target ? "met" : "MISSED");
  }

 private:
  static std::optional<double> ratio(const std::map<std::string, double>& m, const std::string& num,
                                     const std::string& den) {
    const auto a = m.find(num), b = m.find(den);
    if (a == m.end() || b == m.end() || b->second <= 0) return std::nullopt;
    return a->second / b->second;
  }

  std::map<std::string, double> time_;
  std::map<std::string, double> rate_;
};

}  // namespace bench
