// The per-row preparation of a grouped-query attention step: the layer
// input (the attention-residual mix over stored block outputs, then the
// input RMS norm), the split of a fused query/gate projection, and the
// per-head query/key norms with the rope rotation and the value norm.
//
// Each closure touches only its own row (or row triple) and reads shared,
// immutable settings and weights, so the Fan jobs that run them take no
// locks. Rows shorter than the shapes ask panic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/norms.hpp"
#include "moe_compute/src/kernels/rope.hpp"

namespace moe_compute::kernels {

inline constexpr uint8_t kHeadNormWeighted = 0, kHeadNormNoWeight = 1, kHeadNormAbsent = 2;

struct HeadNorm {
  uint8_t kind = kHeadNormAbsent;
  float eps = 0.0f;
  float offset = 0.0f;
};

// What qk_norm_rope_row reads for every row of one layer step.
struct QkPrep {
  uint64_t heads = 0, kv_heads = 0, head_dim = 0;
  RopeSettings rope;
  std::optional<std::vector<float>> factors;  // from rope_proportional_check
  HeadNorm qk_norm;
  std::optional<std::vector<float>> q_weight, k_weight;  // head_dim floats each
  HeadNorm v_norm;                                       // kind 2: absent; never weighted
  std::span<const uint32_t> positions;                   // one per call row
};

struct RowTriple {
  fan::F32Row* q = nullptr;
  fan::F32Row* k = nullptr;
  fan::F32Row* v = nullptr;
};

// Norms and ropes row r's query heads, then (when the key row is not empty)
// its key heads, and scales its value heads by their inverse RMS.
void qk_norm_rope_row(const QkPrep& p, RowTriple& t, uint64_t r);
// Every triple through band_dispatch on the Fan.
void qk_norm_rope_rows(fan::Fan& fan, const QkPrep& p, std::vector<RowTriple>& triples);

// The query row and the gate row of one fused row that holds, per head, the
// query head then its gate.
std::pair<fan::F32Row, fan::F32Row> q_gate_split_row(std::span<const float> fused, uint64_t heads, uint64_t head_dim);
// All rows as Fan row bands, split into the query rows and the gate rows.
std::pair<fan::F32Rows, fan::F32Rows> q_gate_split_job(fan::Fan& fan, const fan::F32Rows& fused, uint64_t heads,
                                                       uint64_t head_dim);

// The softmax mixture of the earlier rows and c, weighted by how well each
// candidate's norm agrees with the query vector q.
fan::F32Row norm_project_rows(const spec::NormSettings& s, std::span<const float> c, const fan::F32Rows& earlier,
                              std::span<const float> w, std::span<const float> q);

// The attention-residual mix of one row over its stored block outputs, or a
// copy of the row when it has none.
fan::F32Row attn_res_row(const spec::NormSettings& s, std::span<const float> row, const fan::F32Rows& blocks,
                         std::span<const float> norm_w, std::span<const float> proj_w);

// Rows run inline when rows x hidden is within fan_grain, else as Fan row
// bands; results in row order.
template <class F>
fan::F32Rows layer_row_map(fan::Fan& fan, uint64_t rows, uint64_t hidden, const F& f) {
  if (fan::fan_work(rows, hidden) <= fan::fan_grain()) {
    fan::F32Rows out;
    out.reserve(rows);
    for (uint64_t r = 0; r < rows; ++r) out.push_back(f(r));
    return out;
  }
  return fan::band_map<fan::F32Row>(fan, rows, f);
}

// The attention-residual mix of every row (blocks[r] the stored outputs of
// row r; a row past the block lists has none).
fan::F32Rows depth_attention_job(fan::Fan& fan, const spec::NormSettings& s, const fan::F32Rows& rows,
                                 const std::vector<fan::F32Rows>& blocks, std::span<const float> norm_w,
                                 std::span<const float> proj_w, uint64_t hidden);
// The input RMS norm of every row.
fan::F32Rows input_norm_job(fan::Fan& fan, const spec::NormSettings& s, const fan::F32Rows& rows,
                            std::span<const float> weight, uint64_t hidden);

}  // namespace moe_compute::kernels
