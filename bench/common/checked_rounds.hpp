// Rounds of reads from several threads whose answers are checked as they
// run: the first wrong answer ends the benchmark with its text, so that no
// figure counts a round that read the wrong bytes.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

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

}  // namespace bench
