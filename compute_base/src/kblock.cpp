/*
 * Turns a matrix shape and block width into the unit and block counts used to locate lines,
 * refusing empty shapes and uneven widths.
 */
#include "compute_base/src/kblock.hpp"

#include <string>

namespace compute_base {

base::Result<KblockGeometry> kblock_width_check(uint64_t rows, uint64_t cols, uint64_t width, uint64_t unit,
                                                uint64_t lines_per_unit) {
  if (rows == 0 || cols == 0) {
    return base::error("kblock_shape_refused: rows " + std::to_string(rows) + " x cols " + std::to_string(cols));
  }
  if (width % 128 != 0) {
    return base::error("kblock_width_refused: block_cols " + std::to_string(width) + " is not 0 or a multiple of 128");
  }
  KblockGeometry g;
  g.unit = unit;
  g.lines_per_unit = lines_per_unit;
  g.rows = rows;
  g.cols = cols;
  g.units_per_row = cols / unit + (cols % unit != 0);
  // For 1000 columns, unit 128 and width 256: 8 units per row, 2 per block, 4 blocks. Width 0
  // makes one block of 8.
  g.block_units = (width > 0 && width < cols) ? width / unit : g.units_per_row;
  g.blocks = g.units_per_row / g.block_units + (g.units_per_row % g.block_units != 0);
  return g;
}

}  // namespace compute_base
