// The matrices the matrix-vector products multiply (rows back to back, the
// rows of one cell of a CELL read, or rows spread over several cells), their
// element codes, and the cell-row primitives the band jobs read rows with.
//
// A view borrows the engine's data (a Flat view may own a share of a copy);
// every function is const over it and safe to call from Fan jobs at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "moe_compute/src/kernels/cells_read.hpp"

namespace moe_compute::kernels {

// Element codes of the path, also the cell attribute of a stored tensor.
enum class Elem : uint32_t { Q4_0 = 0, Q6K = 1, Bf16 = 2, F32 = 3 };
const char* elem_name(Elem e);

// A matrix the dispatch multiplies. Flat: rows back to back in `flat`
// (owned through `owner` when it came from a shared slice). Cells: the rows
// of one cell. Groups: rows spread over consecutive cells of `per_object`
// rows each.
struct MatrixView {
  enum class Form : uint8_t { Flat, Cells, Groups };
  Form form = Form::Flat;
  std::span<const uint8_t> flat;
  std::shared_ptr<const std::vector<uint8_t>> owner;
  CellView cell;
  GroupsView groups;
  uint64_t per_object = 0;
  uint64_t rows() const;
};

// A cursor over row r of a cell, its block found by binary search.
CellCursor row_cursor(const CellView& c, uint64_t r);
// The first line of row r when all its lines lie in one run, else null.
const uint8_t* cell_row_lines(const CellView& c, uint64_t r);

// The bytes of row r of a cell, assembled from its lines (panics when the
// lines do not carry them).
void cell_row_copy(const CellView& c, uint64_t r, uint8_t* out, uint64_t n);

// Row r of a Groups view: the cell and the row inside it (panics past it).
std::pair<const CellView*, uint64_t> groups_row(const MatrixView& v, uint64_t r);

// The fused dot product of n bf16 values of row r with x.
float cell_row_dot_bf16(const CellView& c, uint64_t r, std::span<const float> x, uint64_t n);

}  // namespace moe_compute::kernels
