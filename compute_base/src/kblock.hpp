// The K-block geometry of a coded matrix: columns cut into units, units
// grouped into blocks so that a reader of a column range touches contiguous
// lines.
#pragma once

#include <cstdint>

#include "base/src/result.hpp"

namespace compute_base {

struct KblockGeometry {
  uint64_t unit = 0;
  uint64_t lines_per_unit = 0;
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t units_per_row = 0;
  uint64_t block_units = 0;  // block width in units
  uint64_t blocks = 0;
};

// `width` is the block width in columns, 0 for a single block. REQUIRES: unit > 0.
base::Result<KblockGeometry> kblock_width_check(uint64_t rows, uint64_t cols, uint64_t width, uint64_t unit,
                                                uint64_t lines_per_unit);

}  // namespace compute_base
