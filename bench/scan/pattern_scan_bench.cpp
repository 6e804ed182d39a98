// The pattern count beside the text searchers it is held to, in alternating
// rounds (bench/common/harness.hpp), at three sizes:
//
//   BM_Pattern/<n>M  shard_scan_pattern's engine call over a log of n million
//       value pieces of German words (Debian's wngerman), resident on the
//       belt, with all workers. Peer: BM_Ripgrep/<n>M, `rg -a -F
//       --count-matches` over the same log bytes cut into one file per
//       worker, page-cached, with as many threads. Goal: at least ripgrep's
//       bytes per second. BM_Grep/<n>M, GNU `grep -a -F -c` over the same
//       files, is printed beside them (no goal).
//   BM_PatternSeams/<n>M  the same count over the same bytes held by one
//       shard per worker (the peers' files opened as shards), through the
//       protocol callers run over several shards: the first pass of every
//       shard at once (one thread each), the wants of all their records, the
//       seam pass of every shard at once, then the join. Goal: within 1.2x of
//       the one shard's time (ratio at least 1 / 1.2 of BM_Pattern's bytes per
//       second). PATTERN_SCAN_BENCH_SEAMS=0 leaves it out (the parts'
//       stores double the disk the benchmark takes).
//
// Every side's answer is checked before its figure counts: ours against the
// count worked out while writing (direct hits plus occurrences across piece
// seams), the searchers' against the occurrences and lines of the files.
//
// PATTERN_SCAN_BENCH_MILLIONS: three piece counts in millions (default
// 1,4,16; 32 for the figure of record); PATTERN_SCAN_BENCH_WORDS: the word
// list (one word a line); PATTERN_SCAN_BENCH_DIR (default /tmp), which must
// take O_DIRECT.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/scan/grep_peer_frame.hpp"
#include "bench/common/peer_process.hpp"
#include "bench/common/harness.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/scan/pattern/scan_pattern.hpp"
#include "orvane_engine/src/opening/open.hpp"

namespace {

namespace scan = orvane_engine::scan;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;

constexpr uint64_t kMiB = 1ull << 20;

struct Size {
  uint64_t millions = 0;
  std::string log;
  std::unique_ptr<store::ShardEngine> engine;
  uint64_t bytes = 0;
  uint64_t want = 0;          // our answer, worked out while writing
  std::vector<std::string> files;
  std::vector<std::unique_ptr<store::ShardEngine>> parts;  // the files opened as shards
  uint64_t occurrences = 0;   // of the needle in the files' bytes
  uint64_t lines = 0;         // lines of the files that hold it
};

std::string g_dir, g_needle;
std::vector<std::string> g_words;
std::vector<std::unique_ptr<Size>> g_sizes;
uint64_t g_width = 1;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pattern_scan_bench: %s\n", what.c_str());
  std::exit(1);
}

uint64_t count_in(const uint8_t* hay, size_t n, const std::string& needle) {
  uint64_t k = 0;
  const uint8_t* p = hay;
  size_t left = n;
  while (left >= needle.size()) {
    const void* hit = ::memmem(p, left, needle.data(), needle.size());
    if (hit == nullptr) break;
    ++k;
    const size_t at = static_cast<const uint8_t*>(hit) - p + 1;
    p += at;
    left -= at;
  }
  return k;
}

void put(uint8_t* c, size_t at, uint64_t v) { std::memcpy(c + at, &v, 8); }

void write_log(Size& s) {
  const uint64_t pieces = s.millions * 1000000;
  std::vector<uint8_t> log;
  log.reserve(64 * pieces + 4096);
  uint64_t id = 1, value = 0;
  while (id <= pieces) {
    // A value: a few words, every 40th holding the needle somewhere.
    std::string text;
    for (int w = 0; w < 6; ++w) {
      if (w == static_cast<int>(value % 6) && value % 40 == 0) {
        text += g_needle;
      } else {
        text += g_words[(value * 131 + static_cast<uint64_t>(w) * 7919) % g_words.size()];
      }
      text += ' ';
    }
    ++value;
    const uint64_t n = std::min<uint64_t>((text.size() + 19) / 20, pieces + 1 - id);
    text.resize(std::min<size_t>(text.size(), 20 * n));
    std::vector<size_t> first_of(n);
    for (uint64_t k = 0; k < n; ++k) {
      uint8_t c[64] = {};
      c[0] = 0x10;
      c[2] = 1;
      put(c, 8, id + k);
      put(c, 16, 1);
      const size_t len = std::min<size_t>(20, text.size() - 20 * k);
      put(c, 24, len);
      std::memcpy(c + 32, text.data() + 20 * k, len);
      put(c, 52, k + 1 < n ? id + k + 1 : 0);
      first_of[k] = log.size();
      log.insert(log.end(), c, c + 64);
    }
    // Direct hits, then occurrences that leave a piece without a direct hit.
    std::vector<bool> direct(n), seam(n, false);
    for (uint64_t k = 0; k < n; ++k) {
      direct[k] = count_in(log.data() + first_of[k], 64, g_needle) > 0;
      s.want += direct[k] ? 1 : 0;
    }
    for (size_t at = text.find(g_needle); at != std::string::npos; at = text.find(g_needle, at + 1)) {
      const size_t k = at / 20;
      if (at + g_needle.size() > 20 * (k + 1)) seam[k] = true;
    }
    for (uint64_t k = 0; k < n; ++k) s.want += seam[k] && !direct[k] ? 1 : 0;
    id += n;
  }
  log.resize((log.size() + 4095) & ~size_t{4095}, 0);
  s.bytes = log.size();
  const int fd = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::pwrite(fd, log.data(), log.size(), 0) != static_cast<ssize_t>(log.size())) die("cannot write " + s.log);
  ::fsync(fd);
  ::close(fd);
  // The peers' files: the same bytes cut at pages into one file per worker.
  const uint64_t per = (s.bytes / 4096 + g_width - 1) / g_width * 4096;
  for (uint64_t t = 0; t * per < s.bytes; ++t) {
    const uint64_t a = t * per, b = std::min(s.bytes, a + per);
    const std::string f = s.log + ".part" + std::to_string(t);
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(log.data() + a), static_cast<std::streamsize>(b - a));
    s.files.push_back(f);
    s.occurrences += count_in(log.data() + a, b - a, g_needle);
    size_t line = a;
    for (size_t i = a; i <= b; ++i) {
      if (i == b || log[i] == '\n') {
        if (i > line && count_in(log.data() + line, i - line, g_needle) > 0) ++s.lines;
        line = i + 1;
      }
    }
  }
}

uint64_t sum_counts(const std::string& out) {
  uint64_t total = 0;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.rfind(':');
    total += std::strtoull(line.c_str() + (colon == std::string::npos ? 0 : colon + 1), nullptr, 10);
  }
  return total;
}

void BM_Pattern(benchmark::State& state, Size* s) {
  const std::vector<uint8_t> needle(g_needle.begin(), g_needle.end());
  for (auto _ : state) {
    auto r = scan::scan_pattern_joined(*s->engine, needle);
    if (!r.ok() || r.value().matches != s->want) {
      state.SkipWithError(r.ok() ? "the count is not the one worked out while writing" : r.error().text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->bytes));
}

// Runs fn(i) for every part at once, one thread each, as callers scanning
// several shards do.
template <class F>
void each_part(Size* s, F&& fn) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < s->parts.size(); ++i) threads.emplace_back([&fn, i] { fn(i); });
  for (auto& t : threads) t.join();
}

void BM_PatternSeams(benchmark::State& state, Size* s) {
  const std::vector<uint8_t> needle(g_needle.begin(), g_needle.end());
  const size_t np = s->parts.size();
  for (auto _ : state) {
    std::vector<io_conveyor::IoResult<scan::PatternPartial>> first(np, scan::PatternPartial{});
    each_part(s, [&](size_t i) { first[i] = scan::scan_pattern_first(*s->parts[i], needle); });
    uint64_t matches = 0;
    std::vector<uint8_t> seams, candidates;
    for (auto& r : first) {
      if (!r.ok()) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      matches += r.value().matches;
      seams.insert(seams.end(), r.value().records.seams.begin(), r.value().records.seams.end());
      candidates.insert(candidates.end(), r.value().records.candidates.begin(), r.value().records.candidates.end());
    }
    const scan::SeamWants w = scan::seam_wants(needle.size(), seams, candidates);
    auto bytes_of = [](const std::vector<uint64_t>& ids) {
      std::vector<uint8_t> b(8 * ids.size());
      if (!ids.empty()) std::memcpy(b.data(), ids.data(), b.size());
      return b;
    };
    const std::vector<uint8_t> tails = bytes_of(w.tail_ids), heads = bytes_of(w.head_next_ids);
    std::vector<io_conveyor::IoResult<scan::PatternPartial>> second(np, scan::PatternPartial{});
    each_part(s, [&](size_t i) { second[i] = scan::scan_pattern_seams(*s->parts[i], needle, tails, heads); });
    for (auto& r : second) {
      if (!r.ok()) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      seams.insert(seams.end(), r.value().records.seams.begin(), r.value().records.seams.end());
      candidates.insert(candidates.end(), r.value().records.candidates.begin(), r.value().records.candidates.end());
    }
    matches += scan::seam_join(seams, candidates);
    if (matches != s->want) {
      state.SkipWithError("the shards' count is not the one worked out while writing");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->bytes));
}

void BM_Peer(benchmark::State& state, Size* s, bool rg) {
  std::vector<std::string> argv = rg ? std::vector<std::string>{"rg", "-a", "-F", "--count-matches", "--no-filename",
                                                                 "-j", std::to_string(g_width), "--", g_needle}
                                     : std::vector<std::string>{"grep", "-a", "-F", "-c", "-h", "--", g_needle};
  argv.insert(argv.end(), s->files.begin(), s->files.end());
  const uint64_t want = rg ? s->occurrences : s->lines;
  for (auto _ : state) {
    bench::ProgramRun run = bench::run_program(argv);
    if (!run.ok) {
      state.SkipWithError((argv[0] + ": " + run.error).c_str());
      return;
    }
    if (sum_counts(run.out) != want) {
      state.SkipWithError("the peer's count is not the files' count");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->bytes));
}

}  // namespace

int main(int argc, char** argv) {
  bench::GrepPeerFrame frame = bench::grep_peer_frame("pattern_scan_bench", "PATTERN_SCAN_BENCH", "1,4,16");
  g_words = std::move(frame.words);
  g_dir = frame.dir;
  g_needle = "Zusammenarbeit";
  g_width = std::max<uint64_t>(orvane_engine::runtime::pool_size_once().width, 1);
  std::vector<bench::Ratio> ratios;
  for (const std::string& item : frame.sizes) {
    auto s = std::make_unique<Size>();
    s->millions = std::strtoull(item.c_str(), nullptr, 10);
    s->log = g_dir + "/text_" + item + ".log";
    write_log(*s);
    auto opened = opening::shard_open_with_env(s->log, std::nullopt);
    if (!opened.ok()) die("open failed: " + opened.error().text());
    s->engine = std::move(opened.value());
    const std::vector<uint8_t> needle(g_needle.begin(), g_needle.end());
    (void)scan::scan_pattern_joined(*s->engine, needle);  // puts the shard on the belt
    std::printf("%llu M pieces, %llu MiB of log, %llu workers, needle \"%s\"\n",
                static_cast<unsigned long long>(s->millions), static_cast<unsigned long long>(s->bytes / kMiB),
                static_cast<unsigned long long>(g_width), g_needle.c_str());
    const char* seams = std::getenv("PATTERN_SCAN_BENCH_SEAMS");
    const bool with_seams = seams == nullptr || std::string(seams) != "0";
    for (const std::string& f : with_seams ? s->files : std::vector<std::string>{}) {
      auto part = opening::shard_open_with_env(f, std::nullopt);
      if (!part.ok()) die("open failed: " + part.error().text());
      s->parts.push_back(std::move(part.value()));
      (void)scan::scan_pattern_first(*s->parts.back(), needle);  // puts the part on the belt
    }
    Size* p = s.get();
    if (with_seams) {
      benchmark::RegisterBenchmark(("BM_PatternSeams/" + item + "M").c_str(),
                                   [p](benchmark::State& st) { BM_PatternSeams(st, p); })
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      ratios.push_back({"seams over " + std::to_string(s->files.size()) + " shards / one shard/" + item + "M",
                        "BM_PatternSeams/" + item + "M", "BM_Pattern/" + item + "M", "bytes_per_second", 1.0 / 1.2});
    }
    bench::register_grep_trio(
        item, "BM_Pattern", "pattern count", 1.0, [p](benchmark::State& st) { BM_Pattern(st, p); },
        [p](benchmark::State& st) { BM_Peer(st, p, true); }, [p](benchmark::State& st) { BM_Peer(st, p, false); },
        ratios);
    g_sizes.push_back(std::move(s));
  }
  const int rc = bench::run_rounds(argc, argv, 5, ratios);
  for (auto& s : g_sizes) {
    lifecycle::shard_engine_drop(std::move(s->engine));
    for (auto& part : s->parts) lifecycle::shard_engine_drop(std::move(part));
  }
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
