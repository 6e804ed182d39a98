/*
 * Copies the head of the durable log into memory and measures scans and random container reads on
 * that copy, so log reads stay out of the timed span. load_resident sizes the region by the log,
 * the request and the memory budget. The three measurements load their own region, start the clock
 * afterwards and report an aggregate, the amount of work and the nanoseconds. The threaded ones
 * give each thread its own result slot and combine the slots once the threads are done.
 */
#include "orvane_engine/src/read/measured/resident_reads.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/read/measured/read_range.hpp"
#include "base/src/scoped_threads.hpp"
#include "orvane_engine/src/runtime/core_util.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::read {

namespace {

constexpr uint64_t kStaging = uint64_t{1} << 20;
constexpr uint64_t kPage = io::kPageSize;

// Saturates instead of wrapping: above 2^58 - 1 the product would overflow, and load_resident's
// min then picks the log's size.
uint64_t times_64(uint64_t n) { return n > (~uint64_t{0} >> 6) ? ~uint64_t{0} : n * 64; }

}  // namespace

// A smaller budget is cut down to whole 64-byte containers: 1000 bytes become 960, the 15
// containers the line prints. A budget under 64 gives 0, which load_resident answers with an empty
// region.
uint64_t scan_resident_max_bytes(uint64_t request, uint64_t containers, std::string_view label) {
  const uint64_t budget = runtime::scan_resident_max_bytes();
  if (budget >= request) return request;
  const std::string line =
      "[korvel] " + std::string(label) + " CLAMPED: requested " + std::to_string(request >> 20) + " MiB (" +
      std::to_string(containers) + " containers) exceeds the resident budget of " + std::to_string(budget >> 20) +
      " MiB; using " + std::to_string(budget >> 6) +
      " containers instead. Rates stay valid for the SMALLER region (they divide by the returned `scanned`). Raise "
      "KORVEL_SCAN_RESIDENT_MAX_BYTES only if the buffer genuinely fits RAM; for a whole-store scan use the "
      "streaming disk sweep instead.\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return budget & ~uint64_t{63};
}

io::IoResult<ResidentRegion> load_resident(store::ShardEngine& engine, uint64_t n, std::string_view label) {
  const uint64_t durable_page = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
  const uint64_t request = std::min(durable_page, times_64(n));
  // May come back smaller than the request, so callers count containers from region.len, not from
  // n. It stays a multiple of 64, as both the page-rounded log end and the clamp are.
  const uint64_t size = scan_resident_max_bytes(request, n, label);
  ResidentRegion region;
  if (size == 0) return region;
  region.bytes.reset(new (std::nothrow) uint8_t[size]);
  if (!region.bytes) {
    return io::IoError::msg(std::string(label) + ": cannot allocate " + std::to_string(size) +
                            " bytes for the resident copy");
  }
  io::PageBuf staging = io::page_buf_alloc(kStaging);
  io::numa_bind_local(staging.addr(), kStaging);
  for (uint64_t offset = 0; offset < size;) {
    const uint64_t piece = std::min(size - offset, kStaging);
    // Whole pages are read even when the copy ends inside one: for a size of 6400, 8192 bytes are
    // read and 6400 copied. The rounded read stays within the durable log because size is at most
    // the page-aligned durable_page.
    const uint64_t whole = (piece + kPage - 1) / kPage * kPage;
    if (io::IoStatus st = io::pread_exact(engine.log_fd, staging.addr(), whole, offset); !st.ok()) return st.error();
    std::memcpy(region.bytes.get() + offset, staging.addr(), piece);
    offset += whole;
  }
  region.len = size;
  return region;
}

io::IoResult<TimedTriple> scan_resident(store::ShardEngine& engine, uint64_t containers, uint32_t passes, uint64_t needle,
                                        uint64_t width) {
  io::IoResult<ResidentRegion> loaded = load_resident(engine, containers, "scan_resident");
  if (!loaded.ok()) return loaded.error();
  const ResidentRegion& region = loaded.value();
  const uint64_t n = region.len / 64;
  const uint64_t w = std::max<uint64_t>(width, 1);
  // Bytes per thread, rounded up so no container is split: 10 containers over 4 threads go 3, 3, 3
  // and 1. With 2 containers over 4 threads the last two find lo equal to hi and leave their 0.
  const uint64_t share = std::max<uint64_t>(1, (n + w - 1) / w) * 64;
  std::vector<uint64_t> matches(w, 0);
  const uint64_t start = monotonic_ns();
  base::run_scoped_threads(w, [&](uint64_t t) {
    const uint64_t lo = std::min(region.len, t * share);
    const uint64_t hi = std::min(region.len, lo + share);
    if (hi > lo) matches[t] = runtime::memory_bandwidth_pass(region.bytes.get() + lo, hi - lo, needle, passes);
  });
  const uint64_t ns = monotonic_ns() - start;
  uint64_t sum = 0;
  for (const uint64_t m : matches) sum += m;
  return TimedTriple{sum, n * passes, ns};
}

io::IoResult<TimedTriple> read_resident_fanned(store::ShardEngine& engine, uint64_t containers, uint64_t reads,
                                               uint32_t passes, uint64_t seed, uint64_t width) {
  io::IoResult<ResidentRegion> loaded = load_resident(engine, containers, "load_resident");
  if (!loaded.ok()) return loaded.error();
  const ResidentRegion& region = loaded.value();
  // Without one whole container there is nothing to draw from; the 1 ns keeps a rate division
  // defined.
  if (region.len < 64) return TimedTriple{0, 0, 1};
  const uint64_t lanes = std::max<uint64_t>(width, 1);
  std::vector<uint64_t> sums(lanes, 0);
  const uint64_t start = monotonic_ns();
  base::run_scoped_threads(lanes, [&](uint64_t i) {
    // The first reads % lanes threads take one read more: 10 reads on 4 lanes go 3, 3, 2, 2. Lane
    // 0 keeps the caller's seed, so a width of 1 computes the same checksum as
    // read_random_resident.
    const uint64_t mine = reads / lanes + (i < reads % lanes ? 1 : 0);
    sums[i] = runtime::random_container_checksum(region.bytes.get(), region.len, region.len / 64, mine, passes,
                                                   seed ^ i);
  });
  const uint64_t ns = std::max<uint64_t>(monotonic_ns() - start, 1);
  uint64_t x = 0;
  for (const uint64_t s : sums) x ^= s;
  return TimedTriple{x, reads * passes, ns};
}

io::IoResult<TimedTriple> read_random_resident(store::ShardEngine& engine, uint64_t containers, uint64_t reads,
                                               uint32_t passes, uint64_t seed) {
  io::IoResult<ResidentRegion> loaded = load_resident(engine, containers, "load_resident");
  if (!loaded.ok()) return loaded.error();
  const ResidentRegion& region = loaded.value();
  if (region.len < 64) return TimedTriple{0, 0, 1};
  const uint64_t start = monotonic_ns();
  // Runs on the calling thread, so no thread start or join falls in the timed span. Taking x in
  // its own statement puts the second clock read after the work.
  const uint64_t x =
      runtime::random_container_checksum(region.bytes.get(), region.len, region.len / 64, reads, passes, seed);
  return TimedTriple{x, reads * passes, std::max<uint64_t>(monotonic_ns() - start, 1)};
}

}  // namespace orvane_engine::read
