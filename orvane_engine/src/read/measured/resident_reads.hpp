// The resident reads: a head of the shard log copied into RAM, then swept
// or read at random from several threads, to measure memory rates over real
// containers away from the device.
//
// scan_resident_max_bytes caps what one such copy may hold
// (KORVEL_SCAN_RESIDENT_MAX_BYTES, read at every call, default 8 GiB) and
// says so on standard error when it cuts a request. The copy is read with
// 1 MiB direct reads through one NUMA-local staging buffer and never reaches
// past the durable end's page.
//
// Thread-safety: any thread; the scoped threads only read the private copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

// The bytes to load for a request of `request` bytes (`containers`
// containers): the request when the budget allows it, else the budget cut
// to whole containers, after the CLAMPED line naming `label`.
uint64_t scan_resident_max_bytes(uint64_t request, uint64_t containers, std::string_view label);

struct ResidentRegion {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t len = 0;
};

// Bytes [0, min(durable end's page, n x 64)) of the log, within the budget.
io::IoResult<ResidentRegion> load_resident(store::ShardEngine& engine, uint64_t n, std::string_view label);

struct TimedTriple {
  uint64_t a = 0;  // matches, or the checksum
  uint64_t b = 0;  // containers swept, or reads
  uint64_t ns = 0;
  bool operator==(const TimedTriple&) const = default;
};

// (containers whose eight words XOR to `needle`, summed over passes;
// containers x passes; nanoseconds of the sweep) over `width` threads.
io::IoResult<TimedTriple> scan_resident(store::ShardEngine& engine, uint64_t containers, uint32_t passes, uint64_t needle,
                                        uint64_t width);

// One lane of random container reads per thread, lane i seeded with
// seed XOR i: (XOR of the lanes, reads x passes, nanoseconds, at least 1).
io::IoResult<TimedTriple> read_resident_fanned(store::ShardEngine& engine, uint64_t containers, uint64_t reads,
                                               uint32_t passes, uint64_t seed, uint64_t width);

// The same reads on the calling thread alone.
io::IoResult<TimedTriple> read_random_resident(store::ShardEngine& engine, uint64_t containers, uint64_t reads,
                                               uint32_t passes, uint64_t seed);

}  // namespace orvane_engine::read
