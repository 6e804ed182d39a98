// Products of f32 activation rows by one stored weight matrix, in whichever
// form the weight reader answered it, without converting the whole matrix:
// every dense form ends in the f32-widen kernel; coded (bf16e4) and staged
// (MXFP4) weights are decoded in bounded pieces first; the rows of a CELL
// read (cells, groups) are multiplied on their 64-byte lines, one activation
// row at a time.
//
// Each output value is one sequential fused dot product in index order, so
// the split into parts, segments and Fan jobs never changes a bit.
// Thread-safety: reentrant; operands are borrowed read-only for the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/kernels/cells_read.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/gemm_tile.hpp"
#include "moe_compute/src/kernels/grid.hpp"

namespace moe_compute::kernels {

// N x K bf16, row-major, row n at byte n * 2K. `keep` holds the buffer the
// bytes lie in when the operand owns a share of it (rows a cell reader
// copied out); borrowed bytes leave it empty.
struct FlatOperand {
  std::span<const uint8_t> bytes;
  std::shared_ptr<const void> keep = {};
};

// The bf16 rows of one stored object of a CELL read, 28 values a 64-byte
// line; the data stays the engine's, borrowed for the call.
struct CellsOperand {
  CellView cell;
};

// The rows of several stored objects read as one matrix: every group but the
// last holds rows_per_group rows, all share one row width.
struct GroupsOperand {
  GroupsView groups;
  uint64_t rows_per_group = 0;
};

// Row n at byte n * stride, row_bytes of bf16 each.
struct GridOperand {
  uint64_t rows = 0, row_bytes = 0, stride = 0;
  std::span<const uint8_t> bytes;
};

// A weight that must be decoded before it can be multiplied.
class StagedWeight {
 public:
  virtual ~StagedWeight() = default;
  virtual uint64_t rows() const = 0;
  virtual uint64_t in_dim() const = 0;
  // Rows [first, end) as bf16, 2 * in_dim bytes a row, into out (cap bytes).
  virtual void stage(uint64_t first, uint64_t end, uint8_t* out, uint64_t cap) const = 0;
  virtual std::string name() const = 0;
  // A direct product of rows [first, end), or nothing when there is no
  // direct kernel.
  virtual std::optional<base::Result<F32Rows>> try_gemm(uint64_t first, uint64_t end, const ActRows& rows,
                                                        uint64_t parts) const = 0;
};

struct StagedOperand {
  std::shared_ptr<const StagedWeight> weight;
};

// Runs of rows, each at its own stride offsets, together in row order.
struct RunsOperand {
  uint64_t rows = 0, row_bytes = 0, stride = 0;
  std::vector<RunEntry> runs;
};

// One bf16e4 frame and the range of its rows the view covers.
struct Bf16e4Entry {
  std::span<const uint8_t> frame;
  uint64_t block = 0;  // the frame's K-block width
  uint64_t first = 0, end = 0;
};

struct Bf16e4Operand {
  uint64_t rows = 0, in_dim = 0;
  std::vector<Bf16e4Entry> entries;
};

// The forms in the order the texts name them.
enum class ViewForm : uint8_t { Flat = 0, Cells = 1, Groups = 2, Grid = 3, Staged = 4, Runs = 5, Bf16e4 = 6 };

// One operand: `form` says which member holds it. (A tagged record rather
// than a variant: g++ 12 warns falsely on moves of variants of vectors.)
struct GemmOperand {
  GemmOperand(FlatOperand f) : form(ViewForm::Flat), flat(std::move(f)) {}      // NOLINT: implicit by design
  GemmOperand(CellsOperand c) : form(ViewForm::Cells), cells(std::move(c)) {}   // NOLINT
  GemmOperand(GroupsOperand g) : form(ViewForm::Groups), groups(std::move(g)) {}  // NOLINT
  GemmOperand(GridOperand g) : form(ViewForm::Grid), grid(std::move(g)) {}      // NOLINT
  GemmOperand(StagedOperand s) : form(ViewForm::Staged), staged(std::move(s)) {}  // NOLINT
  GemmOperand(RunsOperand r) : form(ViewForm::Runs), runs(std::move(r)) {}      // NOLINT
  GemmOperand(Bf16e4Operand e) : form(ViewForm::Bf16e4), e4(std::move(e)) {}    // NOLINT
  template <class T>
  GemmOperand(std::in_place_type_t<T>, T v) : GemmOperand(std::move(v)) {}

  ViewForm form;
  FlatOperand flat;
  CellsOperand cells;
  GroupsOperand groups;
  GridOperand grid;
  StagedOperand staged;
  RunsOperand runs;
  Bf16e4Operand e4;
};

// The product of `rows` by the N x K operand, M = rows.size(); a shape that
// does not match is refused with a view_shape text before anything runs.
base::Result<F32Rows> grid_gemm(fan::Fan& fan, const GemmOperand& op, uint64_t n, uint64_t k, const ActRows& rows,
                                uint64_t parts);
// The same on the installed Fan.
base::Result<F32Rows> grid_gemm(const GemmOperand& op, uint64_t n, uint64_t k, const ActRows& rows, uint64_t parts);

// The shape refusal grid_gemm answers for an operand that is not N x K.
base::Status operand_shape_check(const GemmOperand& op, uint64_t n, uint64_t k);

// Staged rows per block: about 256 KiB of bf16, a multiple of 4, at least 4.
uint64_t staged_block_rows(uint64_t k);

}  // namespace moe_compute::kernels
