// Fetch execution: the current 64-byte container of each id of a list, in
// waves.
//
// fetch_execute resolves the ids to log offsets (dead ids masked), then per
// wave of 1024 ids collects the distinct pages its warm page table does not
// hold, takes those it can from the belt, reads the rest in one batched ring
// read into the table, and serves every id from the table, falling back to
// the belt and then to one positional read. Image-backed shards hand the
// whole call to the fetch planner, and on its failure read id by id.
//
// The warm reads (read_warm_ids) serve containers at known log offsets the
// same way and fold what they read into a checksum.
//
// Thread-safety: any thread; several calls on one engine run at once and
// share the warm page table without locks. Output slots of ids that cannot
// be served are left untouched, so callers zero-fill first.
#pragma once

#include <cstdint>
#include <span>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/io/warm_page_table.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

// Ids of one fetch wave.
inline constexpr uint64_t kFetchWaveIds = 1024;
// Pages one batched read of a wave keeps in its ring buffer.
inline constexpr uint64_t kWarmRingBatch = 256;

// The container of ids[i] into bytes [64 i, 64 i + 64) of `out`; a slot past
// out_len panics as it is written.
void fetch_execute(store::ShardEngine& engine, std::span<const uint64_t> ids, uint8_t* out, uint64_t out_len);

// fetch_execute into an output that was not zero-filled: every slot of the
// call is written once, with the container or, where none is served, zeros.
void fetch_execute_zeroing(store::ShardEngine& engine, std::span<const uint64_t> ids, uint8_t* out,
                           uint64_t out_len);

// fetch_execute for a caller that only looks at each container: visit(context,
// i, c) gets the 64 bytes fetch_execute would leave in slot i of a zero-filled
// output, without that output. Image-backed shards hand them over where the
// planner's pages hold them; the others through one wave's buffer at a time.
// An id whose slot would stay zero may go unvisited, and a position may be
// visited again (when a plan fails and the ids are served one by one): the
// last visit is the answer.
// A visit's container lies where the fetch holds it, valid during the call.
using ContainerVisit = void (*)(void* context, uint64_t position, const uint8_t* container);
void fetch_execute_visit(store::ShardEngine& engine, std::span<const uint64_t> ids, ContainerVisit visit,
                         void* context);

// offsets[i]: the log offset of ids[i]'s current container, u64 max for none.
// Dead ids are not removed here. A shorter `offsets` panics.
void resolve_ids_to_offsets(store::ShardEngine& engine, std::span<const uint64_t> ids, std::span<uint64_t> offsets);

// Reads `pages` (non-empty) of the log through a leased "page" ring into the
// warm table, `batch` buffer slots at a time; the number of pages read whole.
// Never fails: what it could not read is left to the caller's fallbacks.
uint64_t prefetch_pages_into_ring(store::ShardEngine& engine, std::span<const uint64_t> pages, io::WarmPageTable& table,
                                  uint64_t batch);

struct WarmReadAnswer {
  uint64_t checksum = 0;
  uint64_t served = 0;
  uint64_t warm_hits = 0;
  bool operator==(const WarmReadAnswer&) const = default;
};

// The containers at `offsets` (u64 max skipped) through the warm table:
// checksum = rotate_left(checksum ^ id field, 1) over the served ones in
// order. A failed positional read is the answer.
io::IoResult<WarmReadAnswer> read_warm_ids(store::ShardEngine& engine, io::WarmPageTable& table,
                                           std::span<const uint64_t> offsets);

// Read-ahead after a wave, installed by the fetch read-ahead
// (fetch_readahead.hpp) when the first engine is built; never fails the fetch.
using WaveReadaheadHook = void (*)(store::ShardEngine& engine, std::span<const uint64_t> ids,
                                   std::span<const uint64_t> offsets, const io::WarmPageTable& table);
void set_wave_readahead_hook(WaveReadaheadHook hook) noexcept;

// Whether a large log-only call reads its first group while it is still
// looking its ids up (on by default); off, it looks every id up first, as a
// smaller call does. For tests that hold the two side by side.
void set_fetch_streams_first_group(bool on) noexcept;

}  // namespace orvane_engine::read
