// Grouped-query attention of one layer step for every text at once: each
// text's query rows attend over its keys and values (the call's own rows, or
// the text's cache as a shared prefix segment followed by its own segment),
// in row bands per text and key/value group that run as one Fan batch.
// Also the element-wise sigmoid output gate applied after attention.
//
// Every output value is the sum over its visible positions, ascending, of
// softmax weight times value, accumulated with fused multiply-adds onto the
// caller's zeros; scores are fused dot chains in index order. The result of
// a row never depends on the banding or the Fan width.
//
// Thread-safety: jobs read shared queries, keys and values and write
// disjoint output slices; the score scratch is per worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "moe_compute/src/kernels/fan.hpp"

namespace moe_compute::kernels {

struct AttnMask {
  bool causal = true;
  std::optional<uint64_t> window;
};

// The keys (or values) of one cached text: position i < split is row i of
// seg0, any other position row i - split of seg1. Rows are `width` floats.
struct KvSegments {
  std::span<const float> seg0;
  std::span<const float> seg1;
  uint64_t width = 0;
  uint64_t split = 0;

  // Row i, bounds-checked (a position past its segment panics).
  const float* row(uint64_t i) const;
  uint64_t positions() const;
};

// One text with rows in the call, in call order. In-call form: k_rows and
// v_rows point at the call's K and V rows (indexed by call row); cached
// form: they are null and k_cache / v_cache hold the text's cache.
struct AttnText {
  std::span<const fan::F32Row> queries;  // the text's n query rows
  const fan::F32Rows* k_rows = nullptr;
  const fan::F32Rows* v_rows = nullptr;
  KvSegments k_cache, v_cache;
  uint64_t lo = 0, hi = 0;  // the positions the keys span
  uint64_t p0 = 0;          // position of the first query row
};

// Visible positions [lo_p, hi_p) of a query at position p (saturating, so a
// window of any size is exact).
struct PosRange {
  uint64_t lo = 0, hi = 0;
};
PosRange visible_range(const AttnMask& mask, uint64_t lo, uint64_t hi, uint64_t p);

// One band of one text: rows [first, end) of the text.
struct AttnBand {
  uint64_t first = 0, end = 0;
};
// The planner's cut of one text's n rows into bands (exposed for tests).
std::vector<AttnBand> attention_bands(const AttnMask& mask, const AttnText& t, uint64_t n, uint64_t total_rows,
                                      uint64_t kv_groups, uint64_t hpg, uint64_t width);

// Fills out_rows (zeroed by the caller; this only adds). Aborts on a
// violated invariant (shapes, a position past its cache, more rows claimed
// than remain). Scratch above this many floats is a one-off allocation.
inline constexpr uint64_t kAttnScratchFloats = 131072;
void attention_batched(fan::Fan& fan, const std::vector<AttnText>& texts, uint64_t total_rows,
                       fan::F32Rows& out_rows, uint64_t heads, uint64_t head_dim, float scale, uint64_t kv_groups,
                       const AttnMask& mask);
void attention_batched(const std::vector<AttnText>& texts, uint64_t total_rows, fan::F32Rows& out_rows,
                       uint64_t heads, uint64_t head_dim, float scale, uint64_t kv_groups, const AttnMask& mask);

// Jobs of this process that took a one-off score buffer (for tests).
uint64_t attention_oneoff_buffers();

// rows[i][j] <- sigmoid(gates[i][j]) * rows[i][j] for j below the shorter
// length; a row without a gate row panics. Inline when rows x max(hint, 1)
// is within fan_grain, else as Fan row bands.
void sigmoid_gate_rows(fan::Fan& fan, fan::F32Rows& rows, const fan::F32Rows& gates, uint64_t work_hint);
void sigmoid_gate_rows(fan::F32Rows& rows, const fan::F32Rows& gates, uint64_t work_hint);
// The mixer's name for the gate after attention: the model's hidden size as
// the work hint.
inline void attn_gate_apply(fan::Fan& fan, fan::F32Rows& rows, const fan::F32Rows& gates, uint64_t hidden) {
  sigmoid_gate_rows(fan, rows, gates, hidden);
}
// The band form, always on the Fan.
void sigmoid_gate_bands(fan::Fan& fan, fan::F32Rows& rows, const fan::F32Rows& gates);

}  // namespace moe_compute::kernels
