// The column gate: whether a column of the store may stand for the shard,
// and where its block lies.
//
// column_gate finds the first complete block of a key in "{log}.col" and
// judges its sentinel census; column_precheck says whether the arith image
// alone is the shard's live state (nothing in the live index past it,
// nothing published and not yet applied, nothing appended past the log end
// it covers, no ID-run plane runs); column_ready adds that the block was
// built from the current image.
//
// Thread-safety: the gate opens its own read-only descriptor per call and
// takes no lock; a checkpoint may rewrite the store meanwhile (an incomplete
// block is passed over). The precheck holds the live index's read side only
// while it reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io_conveyor/src/ring.hpp"
#include "orvane_engine/src/column/column_format.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::column {

using io_conveyor::IoError;
using io_conveyor::IoResult;

// Census states of a block.
inline constexpr uint8_t kCensusClean = 0;
inline constexpr uint8_t kCensusSentinel = 1;
inline constexpr uint8_t kCensusUnknown = 2;

struct ColumnBlock {
  std::string path;
  uint64_t slot_count = 0;         // n of the store's first header
  uint64_t region_containers = 0;  // containers per block
  uint64_t file_size = 0;
  uint64_t offset = 0;  // of the block chosen
  std::array<uint8_t, 64> header_bytes{};
  ColumnHeader header;
  uint32_t census_generation = 0;
  uint8_t census_state = kCensusUnknown;
  bool usable = false;  // a bit column, or a clean census

  // The whole pages of the block that lie inside the file, from its offset.
  uint64_t extent() const;
};

// The block of `key` in the store at `store_path`: nothing for a missing or
// malformed store and for a key without a complete block; an I/O error when
// the store's size or its census records cannot be read.
IoResult<std::optional<ColumnBlock>> column_gate_at(const std::string& store_path, uint64_t key);

// The digest the block at `offset` of the store open on `fd` must carry for
// the store at `store_path`: its body as the file holds it now (every
// container after its header, to the end of its region of
// `region_containers`) and the identity of the store's log. An error when
// the body cannot be read whole.
IoResult<uint64_t> column_block_digest(int fd, const std::string& store_path, uint64_t offset,
                                       uint64_t region_containers);
// Writes that digest into the block's header (a store written by hand, as
// the benchmarks write theirs); `fd` open for reading and writing.
io_conveyor::IoStatus column_block_digest_stamp(int fd, const std::string& store_path, uint64_t offset,
                                                uint64_t region_containers);
IoResult<std::optional<ColumnBlock>> column_gate(store::ShardEngine& engine, uint64_t key);

// Whether the arith image alone stands for the shard's live state.
bool column_precheck(store::ShardEngine& engine);

// A registered key whose usable block was built from the current arith
// image. Every failure answers false.
bool column_ready(store::ShardEngine& engine, uint64_t key);

// [start, end) byte ranges of whole pages over an extent, never more than
// `width` (0 counts as 1) ranges: one per task of a column-backed path.
std::vector<std::pair<uint64_t, uint64_t>> column_range_split(uint64_t extent, uint64_t width);

}  // namespace orvane_engine::column
