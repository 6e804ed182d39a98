// Several products of one layer step in one Fan pass: every matrix is cut
// into bands of output rows, with parts shared among the matrices in
// proportion to their rows, and all bands run as one batch. The helpers
// build the entries for whole tensors, tensors stored as row groups, groups
// whose outputs are summed, and the row blocks a tensor-parallel rank owns.
//
// Results are bit-identical to the single products: a band only picks which
// output rows a job computes. Thread-safety: reentrant; the reader is shared
// read-only by the band jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/gemm.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::kernels {

// A product of rows [r0, r0 + n) of a tensor of t rows.
struct MatrixEntry {
  std::string name;
  ActRows rows;
  uint64_t n = 0, k = 0, r0 = 0, t = 0;
};

struct WholeEntry {
  std::string name;
  ActRows rows;
  uint64_t n = 0, k = 0;
};

struct GroupPart {
  uint64_t rows_per_group = 0, group_count = 0, g0 = 0, g1 = 0;
  uint8_t flag = 0;
};

struct MatrixRequest {
  std::string name;
  ActRows rows;
  uint64_t n = 0, k = 0;
  std::optional<GroupPart> group;
};

struct MatrixDesc {
  std::string name;
  GroupPart group;
};

struct GroupDesc {
  uint64_t w = 0, second = 0, g0 = 0, g1 = 0;
};

struct OwnedDesc {
  std::string name;
  uint64_t rank = 0, ranks = 1;
  bool cut = false;
};

// The product of rows [r0, r0 + n) of a tensor of `name`, read through the
// reader; failures of grid_gemm carry the tensor name.
base::Result<F32Rows> tensor_gemm(fan::Fan& fan, const WeightReader& reader, const std::string& name, uint64_t n,
                                  uint64_t k, const ActRows& rows, uint64_t parts);

// The fused pass's band plan: (entry index, a, b) per band, entry by entry.
struct FusedBand {
  size_t entry;
  uint64_t a, b;
};
std::vector<FusedBand> fused_band_plan(const std::vector<uint64_t>& active_rows, uint64_t parts);
// The number of bands fused_band_plan makes of `entries` entries of n rows
// each, without making them.
uint64_t fused_band_count_equal(uint64_t entries, uint64_t n, uint64_t parts);

base::Result<std::vector<F32Rows>> gemm_many(fan::Fan& fan, const WeightReader& reader,
                                             const std::vector<MatrixEntry>& entries, uint64_t parts);
base::Result<std::vector<F32Rows>> gemm_many_views(fan::Fan& fan, const WeightReader& reader,
                                                   const std::vector<WholeEntry>& entries, uint64_t parts);
base::Result<std::vector<F32Rows>> gemm_mats(fan::Fan& fan, bool cut_store, const WeightReader& reader,
                                             const std::vector<MatrixRequest>& requests, uint64_t parts);
base::Result<std::vector<F32Rows>> gemm_rows_multi(fan::Fan& fan, bool cut_store, const WeightReader& reader,
                                                   const std::vector<MatrixDesc>& descs, uint64_t k,
                                                   const ActRows& rows, uint64_t parts);
base::Result<F32Rows> gemm_group_sum(fan::Fan& fan, bool cut_store, const WeightReader& reader,
                                     const std::string& name, const GroupDesc& group, uint64_t n, const ActRows& rows,
                                     uint64_t parts);
base::Result<F32Rows> gemm_owned_blocks(fan::Fan& fan, const WeightReader& reader, const OwnedDesc& desc, uint64_t n,
                                        uint64_t k, const ActRows& rows);
// The owned blocks of several n x k tensors (all cut, or none) in one fused
// pass of `parts` parts, one output per desc; each output the one
// gemm_owned_blocks answers, bit for bit.
base::Result<std::vector<F32Rows>> gemm_owned_blocks_many(fan::Fan& fan, const WeightReader& reader,
                                                          const std::vector<OwnedDesc>& descs, uint64_t n, uint64_t k,
                                                          const ActRows& rows, uint64_t parts);

// The window sub-operand of rows [lo, hi) of an operand already checked at
// t x k rows; cells and groups operands do not band and are refused.
base::Result<GemmOperand> operand_window(const GemmOperand& op, uint64_t lo, uint64_t hi, uint64_t k);

// The pieces of a runs operand that hold rows [lo, hi).
base::Result<std::vector<RunEntry>> runs_window(const std::vector<RunEntry>& runs, uint64_t lo, uint64_t hi,
                                                uint64_t stride, uint64_t row_bytes);

}  // namespace moe_compute::kernels
