/*
 * Checksums log pages by cutting the list into runs, leasing a ring and folding each window as
 * read_page_runs hands it over. Each run has its own slot in sums, so the order of completions
 * does not change the answer. How the list is cut does: offsets 0, 4096 make one fold across both
 * pages, 4096, 0 make two folds joined by XOR.
 */
#include "orvane_engine/src/read/measured/pages_uring.hpp"

#include <bit>
#include <vector>

#include "orvane_engine/src/read/measured/page_runs.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::read {

uint64_t pages_uring_depth(uint64_t q) noexcept {
  if (q == 0 || q >= 64) return 64;
  return q <= 8 ? 8 : q;
}

io::IoResult<uint64_t> read_pages_uring(store::ShardEngine& engine, std::span<const uint64_t> pages, uint64_t q,
                                        io::RingPool& pool) {
  if (pages.empty()) return uint64_t{0};
  const std::vector<PageRun> runs = cut_page_runs(pages);
  io::IoResult<io::PoolGuard> leased = io::ring_pool_take(pool);
  if (!leased.ok()) return leased.error();
  std::vector<uint64_t> sums(runs.size(), 0);
  // file_end keeps its default, so a short completion fails the call. The depth is further capped
  // by the 1 MiB windows the leased buffer holds.
  const RunReads how{.fd = engine.log_fd,
                     .window_bytes = kRunMaxPages * io::kPageSize,
                     .in_flight = pages_uring_depth(q),
                     .disk_key = engine.belt_file_key,
                     .what = "read_pages_uring"};
  io::IoStatus st = read_page_runs(leased.value(), how, runs, [&](size_t r, const uint8_t* window) {
    uint64_t h = 0;
    const uint64_t containers = runs[r].pages * (io::kPageSize / kContainerBytes);
    for (uint64_t c = 0; c < containers; ++c) h = std::rotl(h ^ load_le64(window + c * kContainerBytes + 8), 1);
    sums[r] = h;
  });
  if (!st.ok()) return st.error();
  uint64_t x = 0;
  for (const uint64_t s : sums) x ^= s;
  return x;
}

}  // namespace orvane_engine::read
