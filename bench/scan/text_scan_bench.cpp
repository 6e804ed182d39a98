// The case-insensitive text scan beside the text searchers it is held to, one
// thread each, in alternating rounds (bench/common/harness.hpp), at three
// sizes:
//
//   BM_Text/<n>M  the text scan over a log of n million text containers of
//       German words (Debian's wngerman), 44 bytes each, runs of a few
//       containers. Peer: BM_Ripgrep/<n>M, `rg -a -i -F -c -j1` over the log
//       file, page-cached. Goal: at least ripgrep's bytes per second.
//       BM_Grep/<n>M, GNU `grep -a -i -F -c`, is printed beside (no goal).
//
// Every answer is checked first: ours against the runs worked out while
// writing, the searchers' against the lines of the file that hold the needle
// without ASCII case.
//
// TEXT_SCAN_BENCH_MILLIONS: three container counts in millions (default
// 1,2,4); TEXT_SCAN_BENCH_WORDS: the word list; TEXT_SCAN_BENCH_DIR (default
// /tmp), which must take O_DIRECT.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/scan/grep_peer_frame.hpp"
#include "bench/common/peer_process.hpp"
#include "bench/common/harness.hpp"
#include "orvane_engine/src/scan/scan_text.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/opening/open.hpp"

namespace {

namespace scan = orvane_engine::scan;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;

struct Size {
  uint64_t millions = 0;
  std::string log;
  std::unique_ptr<store::ShardEngine> engine;
  uint64_t bytes = 0;
  scan::TextScanCounts want;
  uint64_t lines = 0;
};

std::string g_dir, g_needle = "ZUSAMMENarbeit";
std::vector<std::string> g_words;
std::vector<std::unique_ptr<Size>> g_sizes;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "text_scan_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string fold(std::string s) {
  for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return s;
}

void write_log(Size& s) {
  const uint64_t n = s.millions * 1000000;
  std::vector<uint8_t> log;
  log.reserve(64 * n + 4096);
  const std::string needle = fold(g_needle);
  uint64_t run = 1;
  for (uint64_t k = 0; k < n; ++run) {
    std::string text;
    const uint64_t pieces = std::min<uint64_t>(1 + run % 4, n - k);
    while (text.size() < 44 * pieces) {
      text += run % 50 == 0 && text.empty() ? "die Zusammenarbeit " : g_words[(run * 7919 + text.size()) % g_words.size()] + " ";
    }
    text.resize(44 * pieces);
    for (uint64_t p = 0; p < pieces; ++p) {
      uint8_t c[64] = {};
      c[0] = 0x30;
      c[1] = 44;
      c[2] = 1;
      std::memcpy(c + 8, &run, 8);
      std::memcpy(c + 16, text.data() + 44 * p, 44);
      log.insert(log.end(), c, c + 64);
    }
    k += pieces;
    ++s.want.runs;
    s.want.bytes += text.size();
    s.want.matched += fold(text).find(needle) != std::string::npos ? 1 : 0;
  }
  log.resize((log.size() + 4095) & ~size_t{4095}, 0);
  s.bytes = log.size();
  size_t line = 0;
  for (size_t i = 0; i <= log.size(); ++i) {
    if (i == log.size() || log[i] == '\n') {
      if (fold(std::string(log.begin() + static_cast<std::ptrdiff_t>(line), log.begin() + static_cast<std::ptrdiff_t>(i))).find(needle) != std::string::npos) ++s.lines;
      line = i + 1;
    }
  }
  const int fd = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::pwrite(fd, log.data(), log.size(), 0) != static_cast<ssize_t>(log.size())) die("cannot write " + s.log);
  ::fsync(fd);
  ::close(fd);
}

void BM_Text(benchmark::State& state, Size* s) {
  const std::vector<uint8_t> needle(g_needle.begin(), g_needle.end());
  for (auto _ : state) {
    auto r = scan::scan_text(*s->engine, needle);
    if (!r.ok() || !(r.value() == s->want)) {
      state.SkipWithError("the counts are not the ones worked out while writing");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->bytes));
}

void BM_Peer(benchmark::State& state, Size* s, bool rg) {
  const std::vector<std::string> argv =
      rg ? std::vector<std::string>{"rg", "-a", "-i", "-F", "-c", "-j1", "--", g_needle, s->log}
         : std::vector<std::string>{"grep", "-a", "-i", "-F", "-c", "--", g_needle, s->log};
  for (auto _ : state) {
    bench::ProgramRun run = bench::run_program(argv);
    if (!run.ok) {
      state.SkipWithError((argv[0] + ": " + run.error).c_str());
      return;
    }
    if (std::strtoull(run.out.c_str(), nullptr, 10) != s->lines) {
      state.SkipWithError("the peer's count is not the file's lines");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->bytes));
}

}  // namespace

int main(int argc, char** argv) {
  bench::GrepPeerFrame frame = bench::grep_peer_frame("text_scan_bench", "TEXT_SCAN_BENCH", "1,2,4");
  g_words = std::move(frame.words);
  g_dir = frame.dir;
  std::vector<bench::Ratio> ratios;
  for (const std::string& item : frame.sizes) {
    auto s = std::make_unique<Size>();
    s->millions = std::strtoull(item.c_str(), nullptr, 10);
    s->log = g_dir + "/text_" + item + ".log";
    write_log(*s);
    auto opened = opening::shard_open_with_env(s->log, std::nullopt);
    if (!opened.ok()) die("open failed: " + opened.error().text());
    s->engine = std::move(opened.value());
    std::printf("%llu M text containers, %llu MiB of log, needle \"%s\"\n",
                static_cast<unsigned long long>(s->millions), static_cast<unsigned long long>(s->bytes >> 20),
                g_needle.c_str());
    Size* p = s.get();
    bench::register_grep_trio(
        item, "BM_Text", "text scan", 1.0, [p](benchmark::State& st) { BM_Text(st, p); },
        [p](benchmark::State& st) { BM_Peer(st, p, true); }, [p](benchmark::State& st) { BM_Peer(st, p, false); },
        ratios);
    g_sizes.push_back(std::move(s));
  }
  const int rc = bench::run_rounds(argc, argv, 5, ratios);
  for (auto& s : g_sizes) lifecycle::shard_engine_drop(std::move(s->engine));
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
