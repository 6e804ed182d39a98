// Checksum kernels that prove a read path touched the data it claims to
// have read, and give a number callers compare between runs.
//
// read_scan_checksum reads a shard's log sequentially from the file, in
// 1 MiB O_DIRECT pieces below the durable end (rounded down to a page), and
// folds byte 8 (the lowest byte of the id) of every family-1 container into
// a rotating checksum: c = rotl(c ^ byte8, 1). It bypasses the belt and the
// page cache: it measures the device.
//
// random_checksum_units runs the random container checksum of the resident
// reads (runtime::random_container_checksum) over a stride of work units,
// one worker's share of a fanned read.
//
// Thread-safety: read_scan_checksum takes no lock (it reads the durable end
// once and the log with positioned reads); the kernels touch only their
// arguments.
#pragma once

#include <cstdint>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::scan {

inline constexpr uint64_t kChecksumPiece = 1ull << 20;

struct ChecksumAnswer {
  uint64_t checksum = 0;
  uint64_t count = 0;
  bool operator==(const ChecksumAnswer&) const = default;
};

// Folds the family-1 containers of `len` bytes (whole containers only) into
// the answer.
void checksum_fold(ChecksumAnswer& acc, const uint8_t* bytes, uint64_t len) noexcept;

// Errors: the grid-store refusal (before any read), a failed allocation of
// the buffer (out of memory), a failed or short read.
io::IoResult<ChecksumAnswer> read_scan_checksum(store::ShardEngine& engine);

// One worker's share: units a = first, first + stride, ... below end, unit a
// drawing base (+1 when a < extra) containers per round with seed ^ a; the
// exclusive-or of the units' checksums.
uint64_t random_checksum_units(const uint8_t* buf, uint64_t len, uint64_t n, uint64_t base, uint64_t extra,
                               uint32_t rounds, uint64_t seed, uint64_t first, uint64_t end, uint64_t stride);

}  // namespace orvane_engine::scan
