/*
 * Draws distinct page offsets from a seed, then times one read of them through log_pages_read. The
 * same log size, count and seed give the same pages in the same order. The draw is finished before
 * the clock starts, so the nanoseconds cover the read alone.
 */
#include "orvane_engine/src/read/measured/random_page_bench.hpp"

#include <algorithm>
#include <unordered_set>

#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/read/measured/read_range.hpp"
#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::read {

std::vector<uint64_t> draw_random_pages(uint64_t log_pages, uint64_t pages, uint64_t seed) {
  const uint64_t want = std::min(log_pages, pages);
  std::vector<uint64_t> draws;
  if (want == 0) return draws;
  draws.reserve(want);
  std::unordered_set<uint64_t, runtime::KeyedU64Hash> seen;
  seen.reserve(2 * want);
  uint64_t s = seed;
  // Duplicates use up tries, so a want close to log_pages may end with fewer pages: want 10 stops
  // after at most 144 draws. The product saturates at u64 max rather than wrap.
  const uint64_t tries = want > (~uint64_t{0} - 64) / 8 ? ~uint64_t{0} : want * 8 + 64;
  for (uint64_t t = 0; t < tries && draws.size() < want; ++t) {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const uint64_t offset = (z % log_pages) * io::kPageSize;
    if (seen.insert(offset).second) draws.push_back(offset);
  }
  return draws;
}

io::IoResult<PagesTimed> bench_random_page_reads(store::ShardEngine& engine, uint64_t pages, uint64_t depth, uint64_t seed) {
  const uint64_t durable = engine.durable_end.load(std::memory_order_acquire);
  // A partial last page is rounded away: 10000 durable bytes give 2 pages. Below one page the
  // floor of 1 leaves page 0 to draw.
  const uint64_t log_pages = std::max<uint64_t>(durable / io::kPageSize, 1);
  const std::vector<uint64_t> draws = draw_random_pages(log_pages, pages, seed);
  const uint64_t start = monotonic_ns();
  io::IoResult<io::PageMap> read =
      io::log_pages_read(engine.pages(), engine.log_fd, io::kClassOwnFile, draws, std::clamp<uint64_t>(depth, 1, 256));
  const uint64_t ns = monotonic_ns() - start;
  if (!read.ok()) return read.error();
  return PagesTimed{read.value().size(), ns};
}

}  // namespace orvane_engine::read
