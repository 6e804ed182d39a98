// The frame of the benchmarks that scan German text in a shard beside
// ripgrep and GNU grep: the word list the text is made of, the sizes asked
// (millions of containers), a scratch folder, and per size our scan and the
// two peers registered under one tag, with the ratios to both (a goal against
// ripgrep, GNU grep printed for reference).
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/harness.hpp"

namespace bench {

struct GrepPeerFrame {
  std::vector<std::string> words;
  std::vector<std::string> sizes;  // as the setting spells them, "1", "4", ...
  std::string dir;
};

// `prefix` names the settings: {prefix}_WORDS (the word list, default
// fixtures/ngerman), {prefix}_MILLIONS (comma-separated, default
// `default_sizes`, each 1..200) and {prefix}_DIR (the scratch folder's parent,
// default /tmp). Any fault ends the program with a line naming `program`.
inline GrepPeerFrame grep_peer_frame(const std::string& program, const std::string& prefix, const char* default_sizes) {
  auto die = [&](const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), what.c_str());
    std::exit(1);
  };
  auto setting = [&](const std::string& name, const char* fallback) {
    const char* v = std::getenv((prefix + "_" + name).c_str());
    return std::string(v != nullptr && *v != 0 ? v : fallback);
  };
  GrepPeerFrame f;
  std::ifstream in(setting("WORDS", "fixtures/ngerman"));
  for (std::string w; std::getline(in, w);) {
    if (!w.empty()) f.words.push_back(w);
  }
  if (f.words.size() < 1000) die("a word list of at least 1000 words is needed (" + prefix + "_WORDS)");
  std::stringstream list(setting("MILLIONS", default_sizes));
  for (std::string item; std::getline(list, item, ',');) {
    const uint64_t m = std::strtoull(item.c_str(), nullptr, 10);
    if (m == 0 || m > 200) die(prefix + "_MILLIONS: counts of 1..200 million");
    f.sizes.push_back(item);
  }
  std::string tmpl = setting("DIR", "/tmp") + "/" + program + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a folder from " + tmpl);
  f.dir = tmpl;
  return f;
}

using BenchFn = std::function<void(benchmark::State&)>;

// Registers `ours`, BM_Ripgrep and BM_Grep for one size under "/{size}M" and
// adds their two ratios ("{what} / ripgrep" with `goal`, "{what} / GNU grep").
inline void register_grep_trio(const std::string& size, const std::string& ours_name, const std::string& what,
                               double goal, BenchFn ours, BenchFn ripgrep, BenchFn grep,
                               std::vector<Ratio>& ratios) {
  const std::string tag = "/" + size + "M";
  const std::pair<std::string, BenchFn> trio[] = {
      {ours_name, std::move(ours)}, {"BM_Ripgrep", std::move(ripgrep)}, {"BM_Grep", std::move(grep)}};
  for (const auto& one : trio) {
    benchmark::RegisterBenchmark((one.first + tag).c_str(), one.second)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  ratios.push_back({what + " / ripgrep" + tag, ours_name + tag, "BM_Ripgrep" + tag, "bytes_per_second", goal});
  ratios.push_back({what + " / GNU grep" + tag, ours_name + tag, "BM_Grep" + tag, "bytes_per_second", 0});
}

}  // namespace bench
