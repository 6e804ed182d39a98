// The harness of the C++ benchmarks: their rounds, the checks of their
// answers, and the lines that judge a ratio against its goal.
//
// Rounds of a benchmark program and its peer, and the ratios between them.
//
// run_rounds runs every selected benchmark once per round, round after round,
// so ours and the peer alternate within one run and meet the same machine:
// the same disk cache, the same neighbours, the same clock. Each benchmark
// leaves one figure per round; afterwards the program prints, per benchmark,
// the median of its rounds with their min and max, and per ratio the median,
// min and max of the ratios taken round by round (ours and the peer of the
// same round), and whether the median meets the goal. A side's best round is
// never used: on a noisy machine it measures luck.
//
// A benchmark checks what it measured against an answer found another way and
// calls SkipWithError when they differ; any such error fails the program
// (run_checked and on_threads do so for rounds of checked reads).
// `unavailable` marks a side this machine cannot run (an instruction set, huge
// pages): its ratios print n/a and the program does not fail for it.
//
// The programs that time their rounds themselves print their ratios with
// goal_line and goal_line_every, in the same shape: the median over the
// rounds with min and max, the goal, and "BELOW GOAL" last when the median
// misses it.
//
// Flags: --rounds=N (default given by the program), beside Google Benchmark's;
// rounds take the place of --benchmark_repetitions, which would put several
// runs of one side into one round.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// ---- Settings.

// The variable `name` when set and not empty, else `fallback`.
inline std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// ---- The spread of a set of rounds and the goal lines.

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

// ---- Rounds of checked reads from several threads: the first wrong answer
// ends the benchmark with its text, so that no figure counts a round that
// read the wrong bytes.

// `threads` threads, each running `body(thread)`; the first complaint of
// any, or "" when every thread answered right.
template <class Body>
std::string on_threads(uint64_t threads, Body body) {
  std::vector<std::string> wrong(threads);
  std::vector<std::thread> ts;
  for (uint64_t t = 0; t < threads; ++t) ts.emplace_back([&, t] { wrong[t] = body(t); });
  for (auto& t : ts) t.join();
  for (const std::string& w : wrong) {
    if (!w.empty()) return w;
  }
  return "";
}

// Each iteration runs `round()`; a complaint ends the run as an error.
// `items` is what one round reads.
template <class Round>
void run_checked(benchmark::State& state, uint64_t items, Round round) {
  for (auto _ : state) {
    const std::string wrong = round();
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
}

// ---- The rounds of a program and its peer, and their summary.

inline constexpr const char* kUnavailable = "unavailable: ";

// Marks a side this machine cannot run; not a failure.
inline void unavailable(benchmark::State& state, const std::string& why) {
  state.SkipWithError((kUnavailable + why).c_str());
}

// One comparison. `figure` is "time" (real time per iteration, lower is
// better: the ratio is ours / peer and the goal an upper bound) or the name
// of a rate counter such as "bytes_per_second" or "items_per_second" (higher
// is better: ours / peer, the goal a lower bound). A goal of 0 is none. A side
// may name several benchmarks, "a|b|c": each round then takes the best of
// them (a floor made of several ways to do the same plain work).
struct Ratio {
  std::string what;
  std::string ours;
  std::string peer;
  std::string figure;
  double goal = 0;
};

// A benchmark's name without the parts its registration options add
// ("/min_time:0.500", "/real_time", "/manual_time", "/iterations:1").
inline std::string plain_name(const std::string& name) {
  std::string out;
  size_t at = 0;
  while (at < name.size()) {
    size_t next = name.find('/', at + 1);
    if (next == std::string::npos) next = name.size();
    const std::string part = name.substr(at, next - at);
    if (part.rfind("/min_time:", 0) != 0 && part.rfind("/iterations:", 0) != 0 && part != "/real_time" &&
        part != "/manual_time") {
      out += part;
    }
    at = next;
  }
  return out;
}

// Keeps, per benchmark and round, the real time per iteration (seconds) and
// every counter; prints the runs as the console reporter does.
class RoundsReporter : public benchmark::ConsoleReporter {
 public:
  RoundsReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void set_round(int round) { round_ = round; }

  bool ReportContext(const Context& context) override {
    if (round_ <= 1) return ConsoleReporter::ReportContext(context);
    return true;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string name = plain_name(r.benchmark_name());
      if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
      if (r.error_occurred) {
        if (r.error_message.rfind(kUnavailable, 0) == 0) {
          unavailable_[name] = r.error_message.substr(std::strlen(kUnavailable));
        } else {
          failures_.push_back(name + ": " + r.error_message);
          failed_.push_back(name);
        }
        continue;
      }
      auto& figures = figures_[name];
      figures["time"].push_back(r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit));
      for (const auto& [counter, value] : r.counters) figures[counter].push_back(value.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The figure of `name` in every round it ran, in round order.
  const std::vector<double>* rounds(const std::string& name, const std::string& figure) const {
    const auto b = figures_.find(name);
    if (b == figures_.end()) return nullptr;
    const auto f = b->second.find(figure);
    return f == b->second.end() ? nullptr : &f->second;
  }

  const std::vector<std::string>& order() const { return order_; }
  const std::vector<std::string>& failures() const { return failures_; }
  bool failed(const std::string& name) const { return std::find(failed_.begin(), failed_.end(), name) != failed_.end(); }
  const std::string* unavailable_reason(const std::string& name) const {
    const auto it = unavailable_.find(name);
    return it == unavailable_.end() ? nullptr : &it->second;
  }

 private:
  int round_ = 0;
  std::vector<std::string> order_;
  std::map<std::string, std::map<std::string, std::vector<double>>> figures_;
  std::map<std::string, std::string> unavailable_;
  std::vector<std::string> failures_;
  std::vector<std::string> failed_;
};

// "12.3 ms", "1.84 GiB/s", "3.21 M/s".
inline std::string format_figure(const std::string& figure, double v) {
  char buf[64];
  if (figure == "time") {
    if (v >= 1) {
      std::snprintf(buf, sizeof buf, "%.3f s", v);
    } else if (v >= 1e-3) {
      std::snprintf(buf, sizeof buf, "%.3f ms", v * 1e3);
    } else if (v >= 1e-6) {
      std::snprintf(buf, sizeof buf, "%.3f us", v * 1e6);
    } else {
      std::snprintf(buf, sizeof buf, "%.1f ns", v * 1e9);
    }
  } else if (figure == "bytes_per_second") {
    std::snprintf(buf, sizeof buf, v >= 10 * (1 << 20) ? "%.1f MiB/s" : "%.3f MiB/s", v / (1 << 20));
  } else if (v >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.3f M/s", v / 1e6);
  } else if (v >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.3f k/s", v / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f /s", v);
  }
  return buf;
}

// What a ratio came to: its per-round spread, or why it has none.
struct RatioResult {
  std::optional<Spread> spread;
  std::string missing;
  bool below_goal = false;
};

inline std::vector<std::string> split_names(const std::string& names) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t bar; (bar = names.find('|', at)) != std::string::npos; at = bar + 1) out.push_back(names.substr(at, bar - at));
  out.push_back(names.substr(at));
  return out;
}

// The figure of one side per round: of a single benchmark, or for several
// named "a|b|c" the best of them in each round (nullopt and why when none ran).
inline std::optional<std::vector<double>> side_rounds(const RoundsReporter& rep, const std::string& names,
                                                      const std::string& figure, std::string& why) {
  std::optional<std::vector<double>> best;
  for (const std::string& name : split_names(names)) {
    if (const std::string* reason = rep.unavailable_reason(name)) {
      why = name + " " + kUnavailable + *reason;
      continue;
    }
    const auto* v = rep.rounds(name, figure);
    if (v == nullptr || v->empty()) {
      why = name + (rep.failed(name) ? " failed its check" : " not run");
      continue;
    }
    if (!best) {
      best = *v;
      continue;
    }
    if (best->size() != v->size()) {
      why = names + " ran in different rounds";
      return std::nullopt;
    }
    for (size_t i = 0; i < v->size(); ++i) {
      (*best)[i] = figure == "time" ? std::min((*best)[i], (*v)[i]) : std::max((*best)[i], (*v)[i]);
    }
  }
  return best;
}

inline RatioResult ratio_result(const RoundsReporter& rep, const Ratio& q) {
  RatioResult out;
  const auto a = side_rounds(rep, q.ours, q.figure, out.missing);
  const auto b = side_rounds(rep, q.peer, q.figure, out.missing);
  if (!a || !b) return out;
  if (a->size() != b->size()) {
    out.missing = "the two sides ran in different rounds";
    return out;
  }
  std::vector<double> per_round;
  for (size_t i = 0; i < a->size(); ++i) {
    if ((*b)[i] > 0) per_round.push_back((*a)[i] / (*b)[i]);
  }
  if (per_round.empty()) {
    out.missing = "the peer measured 0";
    return out;
  }
  out.missing.clear();
  out.spread = spread(per_round);
  if (q.goal > 0) {
    out.below_goal = q.figure == "time" ? out.spread->median > q.goal : out.spread->median < q.goal;
  }
  return out;
}

// Prints each benchmark's rounds and then one line per ratio, the last line
// of the program: "<what> <median> [min .. max] (goal >= g) ok|BELOW GOAL".
inline void print_summary(const RoundsReporter& rep, const std::vector<Ratio>& ratios) {
  std::printf("\nmedian [min .. max] over the rounds\n");
  for (const std::string& name : rep.order()) {
    std::vector<std::string> figures{"time"};
    for (const Ratio& q : ratios) {
      const auto ours = split_names(q.ours), peers = split_names(q.peer);
      const bool in = std::find(ours.begin(), ours.end(), name) != ours.end() ||
                      std::find(peers.begin(), peers.end(), name) != peers.end();
      if (in &&
          std::find(figures.begin(), figures.end(), q.figure) == figures.end()) {
        figures.push_back(q.figure);
      }
    }
    if (const std::string* why = rep.unavailable_reason(name)) {
      std::printf("  %-50s %s\n", name.c_str(), why->c_str());
      continue;
    }
    for (const std::string& f : figures) {
      const auto* v = rep.rounds(name, f);
      if (v == nullptr || v->empty()) continue;
      const Spread s = spread(*v);
      std::printf("  %-50s %14s [%s .. %s] (%zu rounds)\n", (name + (f == "time" ? "" : " " + f)).c_str(),
                  format_figure(f, s.median).c_str(), format_figure(f, s.min).c_str(),
                  format_figure(f, s.max).c_str(), s.n);
    }
  }
  std::printf("\nratios, ours / peer, round by round\n");
  for (const Ratio& q : ratios) {
    const RatioResult r = ratio_result(rep, q);
    if (!r.spread) {
      std::printf("%-56s n/a (%s)\n", q.what.c_str(), r.missing.c_str());
      continue;
    }
    char goal[64] = "no goal named";
    if (q.goal > 0) std::snprintf(goal, sizeof goal, "goal %s %.2f", q.figure == "time" ? "<=" : ">=", q.goal);
    const auto num = [](double v) {
      char b[32];
      std::snprintf(b, sizeof b, v >= 0.01 ? "%.3f" : "%.2e", v);
      return std::string(b);
    };
    std::printf("%-56s %7s [%s .. %s]  (%s)%s\n", q.what.c_str(), num(r.spread->median).c_str(),
                num(r.spread->min).c_str(), num(r.spread->max).c_str(), goal,
                q.goal > 0 ? (r.below_goal ? " BELOW GOAL" : " ok") : "");
  }
}

// Takes --rounds=N out of argv; the default when it is absent.
inline int take_rounds_flag(int* argc, char** argv, int fallback) {
  int rounds = fallback;
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  argv[out] = nullptr;
  return rounds;
}

// The main of a benchmark program: rounds of every selected benchmark, then
// the summary. `before_summary`, when given, runs after the rounds (a program
// may add its own lines there). Answers the exit status: 1 when a check failed
// or a flag was not understood.
inline int run_rounds(int argc, char** argv, int default_rounds, const std::vector<Ratio>& ratios,
                      const std::function<void(const RoundsReporter&)>& before_summary = {}) {
  int rounds = take_rounds_flag(&argc, argv, default_rounds);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_list_tests", 22) == 0) rounds = 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RoundsReporter rep;
  for (int round = 1; round <= rounds; ++round) {
    rep.set_round(round);
    std::printf("-- round %d of %d\n", round, rounds);
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks(&rep);
  }
  benchmark::Shutdown();
  if (before_summary) before_summary(rep);
  for (const std::string& f : rep.failures()) std::printf("CHECK FAILED %s\n", f.c_str());
  print_summary(rep, ratios);
  std::fflush(stdout);
  return rep.failures().empty() ? 0 : 1;
}

}  // namespace bench
