// Lookups of resident pages on one belt from 1 up to every core at once.
// per_core is the lookups each thread made per second; with 256 stripes
// under reader locks it should stay near the single-thread figure (read here
// as at least 90 % of it on every core at once). There is no outside peer:
// the single thread is the measure, and the thread counts alternate in rounds.
//
// The same over 16 hot pages, which every thread asks for (the shape of a
// resident object get's plan fetch): counted handles (lookup_at), whose
// page counts every thread shares, and 64-byte copies (copy_at), which write
// no shared line.
//
// Checks: every timed lookup finds its page; afterwards, untimed, a sample of
// lookups must hand back the very page admitted under the key (each page
// carries its file and page number), and a key never admitted must miss.
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/harness.hpp"
#include "orvane_engine/src/belt/belt.hpp"

namespace {

namespace belt = orvane_engine::belt;
namespace runtime = orvane_engine::runtime;

constexpr uint64_t kFiles = 4;
constexpr uint64_t kPagesPerFile = 16384;  // 256 MiB resident in all

uint64_t page_mark(uint64_t file, uint64_t page) { return (file << 32) | page | 0xA500000000000000ULL; }

belt::Belt& resident_belt() {
  static belt::Belt* const belt = [] {
    auto* b = new belt::Belt(1ull << 30, runtime::hash_key());
    std::vector<uint8_t> page(belt::kPageBytes, 0x5A);
    for (uint64_t f = 0; f < kFiles; ++f) {
      for (uint64_t p = 0; p < kPagesPerFile; ++p) {
        const uint64_t mark = page_mark(f, p);
        std::memcpy(page.data(), &mark, 8);
        b->admit(f, 0, p * belt::kPageBytes, belt::PageRef::new_single(page.data()), 0, 0, belt::kNoClass);
      }
    }
    return b;
  }();
  return *belt;
}

// "" when sampled lookups give back the admitted pages and a foreign key misses.
std::string check_pages(belt::Belt& belt, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 4096; ++i) {
    const uint64_t f = rng() % kFiles, p = rng() % kPagesPerFile;
    const belt::PageRef ref = belt.lookup_at(f, 0, p * belt::kPageBytes);
    if (!ref.present()) return "page " + std::to_string(p) + " of file " + std::to_string(f) + " is missing";
    uint64_t mark;
    std::memcpy(&mark, ref.data(), 8);
    if (mark != page_mark(f, p) || ref.data()[belt::kPageBytes - 1] != 0x5A) {
      return "page " + std::to_string(p) + " of file " + std::to_string(f) + " holds another page's bytes";
    }
  }
  if (belt.lookup_at(kFiles, 0, 0).present()) return "a page never admitted was found";
  return "";
}

void BM_BeltLookupResident(benchmark::State& state) {
  belt::Belt& belt = resident_belt();
  std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
  uint64_t found = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      const uint64_t r = rng();
      belt::PageRef ref = belt.lookup_at(r % kFiles, 0, ((r >> 8) % kPagesPerFile) * belt::kPageBytes);
      found += ref.present();
      benchmark::DoNotOptimize(ref.data());
    }
    n += 64;
  }
  std::string wrong = found == n ? check_pages(belt, static_cast<uint64_t>(state.thread_index()) + 99)
                                 : "a resident page was missing";
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["per_core"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}

constexpr uint64_t kHotPages = 16;

// Lookups of the first kHotPages pages of file 0 from every thread;
// `copies` asks for 64 bytes of each instead of a handle.
template <bool kCopies>
void BM_BeltHot(benchmark::State& state) {
  belt::Belt& belt = resident_belt();
  uint64_t found = 0;
  uint64_t n = 0;
  uint8_t bytes[64];
  for (auto _ : state) {
    for (uint64_t i = 0; i < 64; ++i) {
      const uint64_t p = (i % kHotPages) * belt::kPageBytes;
      if constexpr (kCopies) {
        found += belt.copy_at(0, 0, p, 0, bytes, sizeof bytes);
        benchmark::DoNotOptimize(bytes);
      } else {
        belt::PageRef ref = belt.lookup_at(0, 0, p);
        found += ref.present();
        benchmark::DoNotOptimize(ref.data());
      }
    }
    n += 64;
  }
  if (found != n) state.SkipWithError("a hot page was missing");
  uint64_t mark = 0;
  if (belt.copy_at(0, 0, 5 * belt::kPageBytes, 0, bytes, 8)) std::memcpy(&mark, bytes, 8);
  if (mark != page_mark(0, 5)) state.SkipWithError("a hot page holds another page's bytes");
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["per_core"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

BENCHMARK(BM_BeltLookupResident)->ThreadRange(1, cores())->UseRealTime();
BENCHMARK(BM_BeltHot<false>)->Name("BM_BeltLookupHot")->ThreadRange(1, cores())->UseRealTime();
BENCHMARK(BM_BeltHot<true>)->Name("BM_BeltCopyHot")->ThreadRange(1, cores())->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::string threads = "/threads:" + std::to_string(cores());
  const std::string per = ", " + std::to_string(cores()) + " threads / 1 thread";
  return bench::run_rounds(
      argc, argv, 5,
      {{"per-core lookups" + per, "BM_BeltLookupResident" + threads, "BM_BeltLookupResident/threads:1", "per_core",
        0.9},
       {"per-core lookups of 16 hot pages" + per, "BM_BeltLookupHot" + threads, "BM_BeltLookupHot/threads:1",
        "per_core", 0.9},
       {"per-core 64-byte copies of 16 hot pages" + per, "BM_BeltCopyHot" + threads, "BM_BeltCopyHot/threads:1",
        "per_core", 0.9}});
}
