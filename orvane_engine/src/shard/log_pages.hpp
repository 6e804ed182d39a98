// Readers built on the rings: O_DIRECT byte ranges in chunks and fair
// multi-lane waves of large requests.
//
// - odirect_chunk_read reads one contiguous range of a file through a ring
//   the caller owns, 256 KiB per read with up to 32 in flight, tolerating a
//   short tail past the bytes the file really holds.
// - wave_uring schedules many requests over lanes (one lane per block of a
//   run read): a lane queue hands out one request at a time in turn, so one
//   long block cannot starve the others, with at most `window` in flight.
//
// Both return only when no request they submitted can still be running, so a
// caller may free or reuse its destination memory as soon as they answer,
// also after an error.
//
// Thread-safety: each call uses the ring it is given, which must be the
// caller's alone; the counters it bumps are process-wide atomics.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "orvane_engine/src/shard/ring.hpp"

namespace orvane_engine::shard {

inline constexpr uint64_t kOdirectChunk = 256 * 1024;
inline constexpr uint32_t kOdirectChunksInFlight = 32;

// Reads [offset, offset + len) of `fd` into `dst` (4096-aligned, len bytes)
// with plain IORING_OP_READ. `valid` is how many bytes from `offset` the file
// holds: a chunk may come back short only past them.
IoStatus odirect_chunk_read(int fd, RawRing& ring, uint64_t offset, uint64_t len, uint8_t* dst, uint64_t valid);

// One piece of a wave.
struct WaveRequest {
  uint64_t offset = 0;    // file offset
  uint64_t dest = 0;      // byte offset from the wave's base
  uint64_t file_key = 0;  // the shard's belt file key: picks its disk_read_bytes slot
  int32_t fd = -1;
  uint32_t len = 0;
  uint32_t lane = 0;  // below the lane count
};

// Judges one completion: ok, or the error that ends the wave.
using WaveCheck = std::function<IoStatus(const WaveRequest& request, int32_t res)>;

// Runs every request: per lane in list order, lanes served in turn, at most
// `window` (0 counts as 1) in flight overall and `lane_depth` per lane. The
// first error stops further submissions; the wave still waits for what is in
// flight and then answers that error.
IoStatus wave_uring(RawRing& ring, uint32_t window, std::span<const WaveRequest> requests, uint32_t lanes,
                    uint32_t lane_depth, uint8_t* base, bool fixed, bool write, const WaveCheck& check);

}  // namespace orvane_engine::shard
