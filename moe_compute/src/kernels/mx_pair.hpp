// MXFP4 matrices stored as a pair of tensors, "{}.weight_packed" (E2M1
// values, two a byte, low nibble first) and "{}.weight_scale" (one E8M0 scale
// byte per 32 values), read as a staged weight whose rows are decoded to
// bf16 in blocks before they are multiplied.
//
// A pair borrows the step's bytes and is immutable; stage may run on many
// threads at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/kernels/gemm.hpp"
#include "moe_compute/src/kernels/grid.hpp"

namespace moe_compute::kernels {

class GridCells;

// One tensor of the pair: a flat block or its runs.
struct MxPart {
  std::span<const uint8_t> bytes;
  std::vector<RunEntry> runs;
  uint64_t stride = 0;
};

class MxPair final : public StagedWeight {
 public:
  MxPair(MxPart packed, MxPart scale, uint64_t rows, uint64_t in_dim)
      : packed_(std::move(packed)), scale_(std::move(scale)), rows_(rows), in_dim_(in_dim) {}
  uint64_t rows() const override { return rows_; }
  uint64_t in_dim() const override { return in_dim_; }
  void stage(uint64_t first, uint64_t end, uint8_t* out, uint64_t cap) const override;
  std::string name() const override { return "mxfp4"; }
  std::optional<base::Result<F32Rows>> try_gemm(uint64_t first, uint64_t end, const ActRows& rows,
                                                uint64_t parts) const override;

 private:
  friend void mxfp4_decode(const MxPair& pair, uint64_t first, uint64_t end, uint8_t* out, uint64_t cap);
  MxPart packed_, scale_;
  uint64_t rows_, in_dim_;
};

// Rows [first, end) as bf16, row r at byte (r - first) * 2 * in_dim of out.
// A row outside its bytes or an output past cap panics.
void mxfp4_decode(const MxPair& pair, uint64_t first, uint64_t end, uint8_t* out, uint64_t cap);

// The MX pair of `name` in the reader's views, as a staged operand.
base::Result<GemmOperand> mx_pair_read(const GridCells& reader, std::string_view name);

}  // namespace moe_compute::kernels
