// The reader through which every kernel of a step reads its tensors by name,
// and `GridCells`, the reader over a step's name-sorted grid views.
//
// A reader lives for one step call; its operations are const and may be
// called from the step's Fan jobs at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/kernels/gemm.hpp"
#include "moe_compute/src/kernels/grid.hpp"
#include "moe_compute/src/kernels/tensor_view.hpp"

namespace moe_compute::kernels {

struct TensorShape {
  uint64_t row_elems = 0, rows = 0;
  ElemForm form = ElemForm::Bf16;
  uint64_t bytes = 0;
};

class WeightReader {
 public:
  virtual ~WeightReader() = default;
  // The whole tensor, rows packed at row_bytes, coded runs decoded.
  virtual base::Result<std::vector<uint8_t>> view(std::string_view name) const = 0;
  // Bytes inside one row.
  virtual base::Result<std::vector<uint8_t>> slice(std::string_view name, uint64_t offset, uint64_t len) const = 0;
  virtual std::optional<TensorShape> shape(std::string_view name) const = 0;
  // A matrix as a view the GEMMs multiply (through cell_view_read): the
  // tensor itself, or its MXFP4 pair.
  virtual base::Result<TensorView> matrix(std::string_view name) const = 0;
  // The GEMM operand of matrix(name): cell_view_read of it, or the reader's
  // own shorter way to the same operand.
  virtual base::Result<GemmOperand> operand(std::string_view name) const;
  // Rows [first, first + count) of a matrix whose rows are `width` bytes.
  virtual base::Result<TensorView> rows(std::string_view name, uint64_t first, uint64_t count,
                                         uint64_t width) const = 0;
  virtual bool is_cell_read() const = 0;
  virtual std::string name() const = 0;

  // A hint that a tensor will be read soon; readers may ignore it.
  virtual void hint(std::string_view /*name*/) const {}
  // The slice answer in a counted shared buffer.
  virtual base::Result<std::shared_ptr<const std::vector<uint8_t>>> shared_slice(std::string_view name,
                                                                                 uint64_t offset, uint64_t len) const;
  // The row groups of a tensor, for readers that keep them; none otherwise.
  virtual std::optional<std::vector<std::span<const uint8_t>>> groups(std::string_view /*name*/) const {
    return std::nullopt;
  }
  // Whether the reader's bytes are borrowed from a live read it must keep.
  virtual bool borrowed() const { return false; }
};

class GridCells final : public WeightReader {
 public:
  // REQUIRES: views sorted by name (grid_views_check answers them so).
  explicit GridCells(std::span<const GridView> views) : views_(views) {}

  // The first view of that name, or none.
  const GridView* find(std::string_view name) const;

  base::Result<std::vector<uint8_t>> view(std::string_view name) const override;
  base::Result<std::vector<uint8_t>> slice(std::string_view name, uint64_t offset, uint64_t len) const override;
  std::optional<TensorShape> shape(std::string_view name) const override;
  base::Result<TensorView> matrix(std::string_view name) const override;
  // The operand matrix answers, made once instead of wrapped and copied.
  base::Result<GemmOperand> operand(std::string_view name) const override;
  base::Result<TensorView> rows(std::string_view name, uint64_t first, uint64_t count,
                                 uint64_t width) const override;
  bool is_cell_read() const override { return false; }
  std::string name() const override { return "grid_cells"; }

 private:
  std::span<const GridView> views_;
  // Where the last lookup ended: a cut tensor's groups sort next to each
  // other and are asked in order, so the next name is most often the view
  // after it. Only a place to look first; any thread may move it.
  mutable std::atomic<size_t> last_{0};
};

// A dense view as a GEMM operand; a view with ids is refused.
base::Result<GemmOperand> grid_view_operand(const GridView& v);

// The exchange transport of a run without a tensor-parallel window: one
// rank, and any exchange is refused (a session of one rank asks for none).
struct SingleRankTransport {
  uint64_t ranks() const { return 1; }
  base::Status exchange(std::string_view kind) const;
};

// n f32 values of a small tensor: 2n bytes are bf16, 4n bytes f32.
base::Result<std::vector<float>> small_tensor_f32(const WeightReader& reader, std::string_view name, uint64_t n);

struct RowGroupSel {
  uint64_t first = 0, last = 0, total = 0;
  bool cut = false;
};
base::Result<std::vector<float>> tensor_rows_f32(const RowGroupSel& sel, const WeightReader& reader,
                                                 std::string_view name, uint64_t n);

}  // namespace moe_compute::kernels
