// Grid values as the grid tests put them.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane_engine/src/grid/grid_put.hpp"

namespace orvane_engine::testing {

// Value `id` of `rows` rows of `row_bytes` bytes each, its bytes `data`;
// subtype and dtype 10, no payload words.
inline grid::GridPutValue grid_value(uint64_t id, uint32_t rows, uint32_t row_bytes,
                                     const std::vector<uint8_t>& data) {
  grid::GridPutValue v;
  v.id = id;
  v.subtype = 10;
  v.dtype = 10;
  v.rows = rows;
  v.row_bytes = row_bytes;
  v.bytes = data;
  return v;
}

}  // namespace orvane_engine::testing
