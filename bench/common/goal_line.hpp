// The spread of a benchmark's rounds and the line that judges a ratio against
// its goal, for the programs that time their rounds themselves and for the
// round reporter alike, so that every ratio prints the same way: its median
// over the rounds with min and max, the goal, and "BELOW GOAL" last when the
// median misses it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Spread {
  double median = 0, min = 0, max = 0;
  size_t n = 0;
};

inline Spread spread(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  s.n = n;
  return s;
}

inline double median(const std::vector<double>& v) { return spread(v).median; }

// The machine's load, printed beside a figure taken on a shared machine.
inline std::string load_average() {
  char buf[128] = {};
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  double a = 0, b = 0, c = 0;
  const bool ok = f != nullptr && std::fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3;
  if (f != nullptr) std::fclose(f);
  if (!ok) return "load average unknown";
  std::snprintf(buf, sizeof buf, "load average %.2f %.2f %.2f", a, b, c);
  return buf;
}

// `at_most`: the goal is an upper bound (a cost, a time). A goal of 0 is none:
// the ratio is printed only. No rounds is no pass.
inline void goal_line(const std::string& what, const std::vector<double>& ratios, double goal, bool at_most = false) {
  const char* cmp = at_most ? "<=" : ">=";
  if (goal <= 0) {
    const Spread s = spread(ratios);
    std::printf("ratio %s: %.2fx [%.2f .. %.2f] over %zu rounds (no goal)\n", what.c_str(), s.median, s.min, s.max, s.n);
    return;
  }
  if (ratios.empty()) {
    std::printf("ratio %s: n/a, no round counted (goal %s %.2fx) BELOW GOAL\n", what.c_str(), cmp, goal);
    return;
  }
  const Spread s = spread(ratios);
  const bool met = at_most ? s.median <= goal : s.median >= goal;
  std::printf("ratio %s: %.2fx [%.2f .. %.2f] over %zu rounds (goal %s %.2fx)%s\n", what.c_str(), s.median, s.min,
              s.max, s.n, cmp, goal, met ? " ok" : " BELOW GOAL");
}

// As goal_line, judged by the worst round instead of the median: a goal
// that must hold in every round.
inline void goal_line_every(const std::string& what, const std::vector<double>& ratios, double goal) {
  if (ratios.empty()) {
    std::printf("ratio %s: n/a, no round counted (goal >= %.2fx in every round) BELOW GOAL\n", what.c_str(), goal);
    return;
  }
  const Spread s = spread(ratios);
  std::printf("ratio %s: %.2fx [%.2f .. %.2f] over %zu rounds (goal >= %.2fx in every round)%s\n", what.c_str(),
              s.median, s.min, s.max, s.n, goal, s.min >= goal ? " ok" : " BELOW GOAL");
}

}  // namespace bench
