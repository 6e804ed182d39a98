// Band reads: the current container of every id of a band [first, end),
// answering a checksum and a count; throughput probes whose answers callers
// compare across strategies.
//
// - batch_read_pages_fold: on a store without an image, the band's located
//   ids' pages sorted, coalesced into runs of up to 1 MiB and read through
//   one scan ring (wide reads of whole runs in waves when runs average more
//   than seven pages, else single pages with every slot refilled as it
//   completes), folding byte 8 of each container in band order. On an
//   image-backed store, id by id. KORVEL_PROFILE prints the phases.
// - band_range_fold: the band through the fetch executor, 1024 ids at a
//   time, folding the whole id word of every container of kind 0x10 or more
//   in eight chains that join exactly.
// - read_band_batched_pos: band_range_fold over one slice per pool worker
//   for bands of 4096 ids or more, joined in slice order.
//
// Both NIF reads record the band in the shard's access log first. An id the
// store holds whose container cannot be read is the answer's error.
//
// Thread-safety: any thread; the pool slices share only the engine.
#pragma once

#include <cstdint>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/read/measured/read_range.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

inline constexpr uint64_t kBandChunkIds = 1024;
inline constexpr uint64_t kBandFanMinIds = 4096;

// 256 for 0, 8 for 1 to 8, the depth for 9 to 256, 256 above.
uint64_t band_depth(uint64_t depth) noexcept;

io::IoResult<FoldPair> batch_read_pages_fold(store::ShardEngine& engine, uint64_t first, uint64_t end, uint64_t depth,
                                             io::RingPool& pool = io::scan_ring_pool());

io::IoResult<FoldPair> band_range_fold(store::ShardEngine& engine, uint64_t from, uint64_t to);

// Slices over `width` pool tasks (the pool's width when 0).
io::IoResult<FoldPair> read_band_batched_pos(store::ShardEngine& engine, uint64_t first, uint64_t end, uint64_t width = 0);

}  // namespace orvane_engine::read
