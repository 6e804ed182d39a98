// The CELL read: many CELL runs (layout-2 object runs) read at once into one
// page-aligned buffer, each object in its own contiguous range of pages in
// request order, and described by a CellsIndex of u64 words, so that a
// reader finds every cell's bytes by arithmetic on the buffer.
//
// CellsIndex: {1, N}, then per object either {state, detail, 0, 0, 0} or
// {1, 0, head offset, n cells, m / 2}, n records {attribute, rows, row
// length, first data container, rank, dim 0..3} and m span words, one pair
// per block {run index where the block begins, data containers in earlier
// blocks}. Container x of a present object lies at head offset + 64 x.
//
// Thread-safety: any thread against live engines; the buffer is written
// only before the call answers and is read-only after.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/objects/routing.hpp"

namespace orvane_engine::objects {

struct CellRecord {
  uint32_t attribute = 0;
  uint32_t rank = 0;
  uint64_t row_len = 0;
  uint64_t rows = 0;
  uint64_t first_data = 0;  // the object's data container where the cell starts
  std::array<uint32_t, 4> dims{};
};

struct CellObject {
  uint8_t state = 4;  // 1 present; else 3 could not read, 4 broken
  uint64_t detail = 0;
  uint64_t head_offset = 0;  // bytes into the buffer
  uint64_t stream_len = 0;   // B
  std::vector<CellRecord> cells;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // per block {begin, data before}
};

struct CellsRead {
  io::PageBuf data;
  std::vector<CellObject> objects;
  uint64_t pages = 0;  // pages read, both waves
};

// `heads`: one 64-byte head per object. Only layout-2 heads are read;
// others stay failed {4, 0}.
io::IoResult<CellsRead> owned_objects_cells_read(const ObjectRouting& routing,
                                                 std::span<const std::span<const uint8_t>> heads,
                                                 bool resident_only);

std::vector<uint64_t> cells_index_build(std::span<const CellObject> objects);

// Copies a present object's rows, without their padding, to `out` (B bytes).
void cell_object_copy(const CellObject& o, const uint8_t* data, uint8_t* out);

}  // namespace orvane_engine::objects
