// A matrix as a weight reader answers it, and `cell_view_read`, which makes
// the GEMM operand of it. The grid reader answers operands outright (grid,
// runs, bf16e4, staged); the cell reader answers references into its CELL
// read (one object, or a run of row-group objects) and rows it copied out
// into a counted buffer, which are resolved here, once per product.
//
// A reference holds the read's parsed objects by a counted handle; the data
// they lie in is the engine's binary, borrowed for the call, so neither a
// view nor an operand made of it may outlive the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/kernels/cells_read.hpp"
#include "moe_compute/src/kernels/gemm.hpp"

namespace moe_compute::kernels {

// One CELL read: its parsed objects and the data binary they index.
struct CellsHandle {
  std::shared_ptr<const CellsView> view;
  std::span<const uint8_t> data;
};

// Sub 0 of one object of a read.
struct CellsRef {
  CellsHandle read;
  uint64_t object = 0;
};

// Sub 0 of the objects [first, first + count), rows_per_group rows each (the
// last at most that many).
struct GroupsRef {
  CellsHandle read;
  uint64_t first = 0, count = 0, rows_per_group = 0;
};

// bf16 rows that lie at bytes [offset, offset + len) of a counted buffer.
struct SharedFlat {
  std::shared_ptr<const std::vector<uint8_t>> owner;
  uint64_t offset = 0, len = 0;
};

// `form` says which member holds the view: `operand` for a form that passes
// through unchanged, else `flat`, `cells` or `groups`.
struct TensorView {
  TensorView(GemmOperand op) : form(op.form), operand(std::move(op)) {}  // NOLINT: implicit by design
  TensorView(SharedFlat f) : form(ViewForm::Flat), flat(std::move(f)) {}   // NOLINT
  TensorView(CellsRef c) : form(ViewForm::Cells), cells(std::move(c)) {}   // NOLINT
  TensorView(GroupsRef g) : form(ViewForm::Groups), groups(std::move(g)) {}  // NOLINT

  ViewForm form;
  std::optional<GemmOperand> operand;
  SharedFlat flat;
  CellsRef cells;
  GroupsRef groups;
};

// The GEMM operand of a view: a cells reference becomes the cell view of its
// object's sub 0, a groups reference the groups view of its objects, shared
// flat rows a slice of the buffer (which the operand keeps alive); operands
// pass through. The refusals of the cell reads are answered unchanged.
base::Result<GemmOperand> cell_view_read(const TensorView& v);

}  // namespace moe_compute::kernels
