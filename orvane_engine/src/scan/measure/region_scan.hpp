// The region scan: a byte region of one shard's log read in whole pages,
// every page touched exactly once, answered as a checksum word (the
// exclusive-or of the first little-endian u64 of every page) and the bytes
// scanned. It measures the read path: a 1 MiB run whose every page is on
// the belt is taken from the belt, every other run is read straight from
// the log through one leased ring, up to 64 runs of 1 MiB in flight, each in
// its own slot of the ring's registered buffer: a "sweep" ring (its buffer on
// transparent huge pages) for a region of kRegionWholeRequests or more, else
// a "scan" ring. A region that fits in half the belt's budget is admitted
// page by page and read ahead past its end.
//
// The region is [offset, offset + length) with the end saturating at 2^64
// and cut at the durable end, both ends rounded down to a page; an empty
// region answers (0, 0) without leasing a ring.
//
// Thread-safety: runs wholly on the calling thread and takes no lock of the
// shard (the durable end only grows); several scans of one shard may run at
// once, each with its own ring. The belt guards itself.
#pragma once

#include <cstdint>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::belt {
class Belt;
}

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::scan {

inline constexpr uint64_t kRegionRun = 1ull << 20;
inline constexpr uint64_t kRegionSlots = 64;
inline constexpr uint64_t kRegionWholeRequests = 1ull << 20;
inline constexpr const char* kShortRegionReadText = "short run read in scan_region_uring";

struct RegionAnswer {
  uint64_t checksum = 0;
  uint64_t bytes = 0;
  bool operator==(const RegionAnswer&) const = default;
};

// The reads the scan keeps in flight for a caller's queue depth: 0 asks for
// 64, others are clamped to 8..64; KORVEL_URING_QD then replaces that
// (clamped to 1..256), and never more than the 64 slots of the buffer.
uint64_t region_queue_depth(uint64_t queue_depth);

// `pool` replaces the process ring pool and `belt` the process belt
// (tests and benchmarks). Errors: a failed
// lease, "sq full", a failed io_uring_enter (an interrupted one is retried),
// a failed read (its OS error), a short read (kShortRegionReadText).
io::IoResult<RegionAnswer> scan_region_uring(store::ShardEngine& engine, uint64_t offset, uint64_t length,
                                             uint64_t queue_depth, io::RingPool* pool = nullptr,
                                             belt::Belt* belt = nullptr);

}  // namespace orvane_engine::scan
