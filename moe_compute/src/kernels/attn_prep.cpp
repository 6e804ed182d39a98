/*
 * Prepares the rows of an attention step by mixing a row with its stored block outputs,
 * normalising it, splitting fused query/gate rows and norming and rotating heads in place. The row
 * functions hold the arithmetic, and the job functions spread them over the Fan. Head work goes
 * norm first, then rotation, with queries handled before keys and values. Shape checks come ahead
 * of the raw pointer arithmetic that relies on them, and a mismatch panics instead of returning an
 * error.
 */
#include "moe_compute/src/kernels/attn_prep.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "moe_compute/src/kernels/kernel_util.hpp"

namespace moe_compute::kernels {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }

// The per-head norm of one slice in place; skipped for an absent norm or a
// missing weight.
void head_norm(const HeadNorm& n, const std::optional<std::vector<float>>& w, std::span<float> slice) {
  if (n.kind == kHeadNormAbsent || !w) return;
  const spec::NormSettings s{static_cast<uint8_t>(n.kind == kHeadNormNoWeight ? 1 : 0), n.eps, n.offset};
  const Row y = rms_norm_row(s, slice, *w);
  // The copy back writes y.size() floats into the slice, so a longer result would run into the
  // next head and a shorter one would leave stale floats behind.
  if (y.size() != slice.size()) {
    base::panic("qk_norm_rope_row: a normed head of " + n2s(y.size()) + " floats for a head of " + n2s(slice.size()));
  }
  std::copy(y.begin(), y.end(), slice.begin());
}

// Rotates pairs that lie half the rope apart, not neighbours. With dims 4, c is 2 and the pairs
// are (0, 2) and (1, 3); table[0..2) holds the direct factors and table[2..4) the crossed ones.
// Floats from 2 * c up keep their values, so a rope narrower than the head turns only its front
// part.
void rotate(std::span<float> slice, std::span<const float> table, uint64_t dims) {
  const uint64_t c = dims / 2;
  for (uint64_t i = 0; i < c; ++i) {
    // Both inputs are read before either is written, because the second result still needs the old
    // x0.
    const float x0 = slice[i], x1 = slice[c + i];
    slice[i] = table[i] * x0 - table[c + i] * x1;
    slice[c + i] = table[i] * x1 + table[c + i] * x0;
  }
}

}  // namespace

void qk_norm_rope_row(const QkPrep& p, RowTriple& t, uint64_t r) {
  const uint64_t hd = p.head_dim;
  // A rope of 0 or 1 dims has no pair to turn, so rotation is skipped. A wider one must fit in the
  // head, since rotate indexes the slice without a bounds check.
  const bool roped = p.rope.kind != kRopeNone && p.rope.dims > 1;
  if (roped && p.rope.dims > hd) {
    base::panic("qk_norm_rope_row: a rope of " + n2s(p.rope.dims) + " dims over heads of " + n2s(hd));
  }
  if (r >= p.positions.size()) base::panic("qk_norm_rope_row: row " + n2s(r) + " has no position");
  // One table serves all query and key heads of the row, because they share the row's position.
  std::vector<float> table;
  if (p.rope.kind != kRopeNone) {
    table.assign(p.rope.dims, 0.0f);
    rope_table(p.positions[r], p.rope.dims, p.factors, table, p.rope.theta);
  }
  // Checks that a row holds count heads before spans are laid over it. The product is
  // overflow-checked, so a wrapped size cannot pass as a small one. A longer row is accepted and
  // its tail stays untouched.
  auto heads_of = [&](fan::F32Row& row, uint64_t count, const char* what) {
    const uint64_t need = mul_checked(count, hd, "qk_norm_rope_row");
    if (row.size() < need) {
      base::panic(std::string("qk_norm_rope_row: a ") + what + " row of " + n2s(row.size()) + " floats for " +
                  n2s(count) + " heads of " + n2s(hd));
    }
  };
  // t.q is dereferenced without a null test, so a triple must have a query row; k and v may be
  // null.
  heads_of(*t.q, p.heads, "query");
  for (uint64_t h = 0; h < p.heads; ++h) {
    std::span<float> s(t.q->data() + h * hd, hd);
    head_norm(p.qk_norm, p.q_weight, s);
    if (roped) rotate(s, table, p.rope.dims);
  }
  // Without a key row the function ends here, so a value row supplied alone is left unscaled.
  if (t.k == nullptr || t.k->empty()) return;
  heads_of(*t.k, p.kv_heads, "key");
  const bool vnorm = p.v_norm.kind != kHeadNormAbsent && t.v != nullptr;
  // The value row is measured before the loop, so a short one panics before any key head has been
  // changed.
  if (vnorm) heads_of(*t.v, p.kv_heads, "value");
  for (uint64_t g = 0; g < p.kv_heads; ++g) {
    std::span<float> s(t.k->data() + g * hd, hd);
    head_norm(p.qk_norm, p.k_weight, s);
    if (roped) rotate(s, table, p.rope.dims);
    if (vnorm) {
      float* v = t.v->data() + g * hd;
      float ss = 0.0f;
      for (uint64_t i = 0; i < hd; ++i) ss = ss + v[i] * v[i];
      // The scale is one over the root of eps plus the mean square. With eps 0, four floats of 2
      // have mean square 4 and scale 0.5, so each becomes 1. A positive eps keeps an all-zero head
      // from dividing by zero.
      const float sc = 1.0f / std::sqrt(p.v_norm.eps + ss / static_cast<float>(hd));
      for (uint64_t i = 0; i < hd; ++i) v[i] = v[i] * sc;
    }
  }
}

void qk_norm_rope_rows(fan::Fan& fan, const QkPrep& p, std::vector<RowTriple>& triples) {
  // The index handed to the closure also selects the position, so triples[r] must belong to call
  // row r. Rows are changed in place, so no two triples may share one.
  fan::band_dispatch(fan, triples, [&p](uint64_t r, RowTriple& t) { qk_norm_rope_row(p, t, r); });
}

std::pair<fan::F32Row, fan::F32Row> q_gate_split_row(std::span<const float> fused, uint64_t heads, uint64_t head_dim) {
  const uint64_t half = mul_checked(heads, head_dim, "q_gate_split_row");
  const uint64_t need = mul_checked(half, 2, "q_gate_split_row");
  if (fused.size() < need) {
    base::panic("q_gate_split_row: a fused row of " + n2s(fused.size()) + " floats for " + n2s(heads) + " heads of " +
                n2s(head_dim) + " and their gates");
  }
  fan::F32Row q(half), g(half);
  // Each head takes 2 * head_dim floats in the fused row. With 2 heads of 3 floats, the query
  // takes 0..3 and 6..9, the gate 3..6 and 9..12.
  for (uint64_t h = 0; h < heads; ++h) {
    const float* src = fused.data() + 2 * h * head_dim;
    std::copy(src, src + head_dim, q.begin() + static_cast<std::ptrdiff_t>(h * head_dim));
    std::copy(src + head_dim, src + 2 * head_dim, g.begin() + static_cast<std::ptrdiff_t>(h * head_dim));
  }
  return {std::move(q), std::move(g)};
}

std::pair<fan::F32Rows, fan::F32Rows> q_gate_split_job(fan::Fan& fan, const fan::F32Rows& fused, uint64_t heads,
                                                       uint64_t head_dim) {
  using Pair = std::pair<fan::F32Row, fan::F32Row>;
  auto pairs = fan::band_map<Pair>(fan, fused.size(),
                                   [&](uint64_t r) { return q_gate_split_row(fused[r], heads, head_dim); });
  std::pair<fan::F32Rows, fan::F32Rows> out;
  out.first.reserve(pairs.size());
  out.second.reserve(pairs.size());
  for (auto& p : pairs) {
    out.first.push_back(std::move(p.first));
    out.second.push_back(std::move(p.second));
  }
  return out;
}

fan::F32Row norm_project_rows(const spec::NormSettings& s, std::span<const float> c, const fan::F32Rows& earlier,
                              std::span<const float> w, std::span<const float> q) {
  const uint64_t m = earlier.size() + 1;
  // The row c is the last candidate, after the earlier rows, so there is at least one score even
  // when earlier is empty.
  auto cand = [&](uint64_t i) -> std::span<const float> {
    return i < earlier.size() ? std::span<const float>(earlier[i]) : c;
  };
  std::vector<float> score(m);
  for (uint64_t i = 0; i < m; ++i) {
    const Row n = rms_norm_row(s, cand(i), w);
    // Negative zero is the exact identity of float addition: starting from +0.0 would turn a sum
    // of negative zeros into +0.0.
    float acc = -0.0f;
    const size_t len = std::min(n.size(), q.size());
    for (size_t j = 0; j < len; ++j) acc = acc + n[j] * q[j];
    score[i] = acc;
  }
  float mx = -std::numeric_limits<float>::infinity();
  for (float v : score) {
    if (v > mx) mx = v;
  }
  float z = -0.0f;
  for (float& v : score) {
    // Subtracting the maximum makes the largest exponent 0, so finite scores cannot overflow and z
    // is about 1 or more. Two equal scores give weights of 0.5 each.
    v = expf(v - mx);
    z = z + v;
  }
  fan::F32Row out(c.size(), 0.0f);
  for (uint64_t i = 0; i < m; ++i) {
    const float a = score[i] / z;
    const std::span<const float> x = cand(i);
    const size_t len = std::min(x.size(), c.size());
    // The mix uses the candidates as they came; their normed forms serve only for scoring. The
    // output has c's length: a shorter candidate adds to its prefix only, and a longer one is cut.
    for (size_t j = 0; j < len; ++j) out[j] = x[j] * a + out[j];
  }
  return out;
}

fan::F32Row attn_res_row(const spec::NormSettings& s, std::span<const float> row, const fan::F32Rows& blocks,
                         std::span<const float> norm_w, std::span<const float> proj_w) {
  if (blocks.empty()) return fan::F32Row(row.begin(), row.end());
  return norm_project_rows(s, row, blocks, norm_w, proj_w);
}

fan::F32Rows depth_attention_job(fan::Fan& fan, const spec::NormSettings& s, const fan::F32Rows& rows,
                                 const std::vector<fan::F32Rows>& blocks, std::span<const float> norm_w,
                                 std::span<const float> proj_w, uint64_t hidden) {
  // A named empty list lets both arms of the conditional below be references, so blocks[r] is not
  // copied for each row.
  static const fan::F32Rows kNone;
  return layer_row_map(fan, rows.size(), hidden, [&](uint64_t r) {
    return attn_res_row(s, rows[r], r < blocks.size() ? blocks[r] : kNone, norm_w, proj_w);
  });
}

fan::F32Rows input_norm_job(fan::Fan& fan, const spec::NormSettings& s, const fan::F32Rows& rows,
                            std::span<const float> weight, uint64_t hidden) {
  return layer_row_map(fan, rows.size(), hidden, [&](uint64_t r) { return rms_norm_row(s, rows[r], weight); });
}

}  // namespace moe_compute::kernels
