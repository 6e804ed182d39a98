/*
 * Prepares one record per call row, cuts its queries into per-head slices for the absorbing
 * products, and computes causal softmax attention over a text's cached latents. The records from
 * mla_row_prep_rows feed mla_head_slices, whose views go into mla_head_gemms; mla_attention_items
 * then runs one item for each pair of span and head, and mla_out_slices regroups the item buffers
 * by head and call row. The caches must already hold the call's own rows when attention starts,
 * since a row also attends to itself. The slices are views, so the records and items behind them
 * must outlive their use.
 */
#include "moe_compute/src/kernels/mix_mla.hpp"

#include <cmath>
#include <limits>

#include "moe_compute/src/kernels/fma_tiles.hpp"
#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/grid.hpp"
#include "moe_compute/src/kernels/kernel_util.hpp"
#include "moe_compute/src/kernels/rope.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::kernels {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }

// The latent (or, with kpe, the rope key) of position d, bounds-checked.
const float* cache_row(const LatentCache& c, bool kpe, uint64_t d, uint64_t width, uint64_t kv_lora) {
  // The prefix length is counted in latents for both sequences, so prefix keys and prefix latents
  // must cover the same positions. With a prefix of 3 positions, d = 5 reads entry 2 of the text's
  // own rows.
  const uint64_t pre = c.pre_latent.size() / kv_lora;
  const std::span<const float> seg = d < pre ? (kpe ? c.pre_kpe : c.pre_latent)
                                             : std::span<const float>(kpe ? c.kpe : c.latent);
  const uint64_t at = d < pre ? d : d - pre;
  // With no rope part the key width is 0; returning here avoids dividing by it, and the caller's
  // loops over r then read nothing through the pointer.
  if (width == 0) return seg.data();
  if (at >= seg.size() / width) {
    base::panic("mla_latent_attention: position " + n2s(d) + " past a cache of " + n2s(pre) + " + " +
                n2s(seg.size() / width) + " positions");
  }
  return seg.data() + at * width;
}

}  // namespace

MlaRowPrep mla_row_prep(const MlaSettings& s, std::span<const float> q_row, std::span<const float> kv_a_row,
                        uint32_t pos) {
  const uint64_t H = s.heads, G = s.q_head, r = s.rope;
  // The first comparison keeps the unsigned subtraction from wrapping when G is smaller than the
  // nope part.
  if (G < s.nope || G - s.nope != r) {
    base::panic("mla_row_prep: query heads of " + n2s(G) + " for " + n2s(s.nope) + " nope and " + n2s(r) + " rope");
  }
  if (q_row.size() < mul_checked(H, G, "mla_row_prep") || kv_a_row.size() < s.kv_lora) {
    base::panic("mla_row_prep: a query row of " + n2s(q_row.size()) + " or kv_a row of " + n2s(kv_a_row.size()) +
                " floats is short");
  }
  std::vector<float> table, scratch;
  // One table serves the key and every head's query, because they all belong to the same position.
  if (s.rope_on) {
    table.assign(r, 0.0f);
    rope_table(pos, r, s.factors, table, s.theta);
  }
  MlaRowPrep p;
  p.latent = rms_norm_row(s.kv_norm, kv_a_row.first(s.kv_lora), s.kv_norm_w);
  // Everything after the latent becomes the rope key, so its length follows the kv_a row and not
  // the rope setting.
  p.k_pe.assign(kv_a_row.begin() + static_cast<std::ptrdiff_t>(s.kv_lora), kv_a_row.end());
  if (s.rope_on) rope_apply_halves(p.k_pe, p.k_pe.size(), table, s.rope_interleave, scratch);
  p.q_nope.resize(H * s.nope);
  p.q_pe.resize(H * r);
  for (uint64_t h = 0; h < H; ++h) {
    // Each head's slice holds its nope part first. With nope 128, rope 64 and h = 2 the slice
    // starts at float 384: q_nope takes 384 to 511 and q_pe takes 512 to 575.
    const float* q = q_row.data() + h * G;
    std::copy(q, q + s.nope, p.q_nope.begin() + static_cast<std::ptrdiff_t>(h * s.nope));
    std::copy(q + s.nope, q + G, p.q_pe.begin() + static_cast<std::ptrdiff_t>(h * r));
    if (s.rope_on) {
      rope_apply_halves(std::span<float>(p.q_pe.data() + h * r, r), r, table, s.rope_interleave, scratch);
    }
  }
  if (s.pos_scaling) {
    // The factor grows with the logarithm of how many whole spans precede the position. With span
    // 4096 and beta 0.1, position 5000 gives ln(2) * 0.1 + 1, about 1.069, while any position
    // below 4096 gives exactly 1 and leaves the query untouched. Scaling both query parts scales
    // the whole attention score, so the cached keys need no change.
    const float c = logf(floorf(static_cast<float>(pos) / s.span) + 1.0f) * s.beta + 1.0f;
    if (c != 1.0f) {
      for (float& x : p.q_nope) x = x * c;
      for (float& x : p.q_pe) x = x * c;
    }
  }
  return p;
}

std::vector<MlaRowPrep> mla_row_prep_rows(fan::Fan& fan, const MlaSettings& s, const fan::F32Rows& q_rows,
                                          const fan::F32Rows& kv_a_rows, std::span<const uint32_t> positions) {
  if (kv_a_rows.size() != q_rows.size() || positions.size() != q_rows.size()) {
    base::panic("mla_row_prep: " + n2s(q_rows.size()) + " query rows, " + n2s(kv_a_rows.size()) + " kv_a rows and " +
                n2s(positions.size()) + " positions");
  }
  return fan::band_map<MlaRowPrep>(fan, q_rows.size(),
                                   [&](uint64_t k) { return mla_row_prep(s, q_rows[k], kv_a_rows[k], positions[k]); });
}

fan::F32Rows mla_norm_rows(fan::Fan& fan, const spec::NormSettings& s, std::span<const float> weight,
                           const fan::F32Rows& rows) {
  return fan::band_map<fan::F32Row>(fan, rows.size(), [&](uint64_t k) { return rms_norm_row(s, rows[k], weight); });
}

// The result holds views into each record's q_nope, so preps must stay alive and unchanged until
// the products are done. Entry 0 belongs to head `first`, not to head 0.
std::vector<ActRows> mla_head_slices(const std::vector<MlaRowPrep>& preps, uint64_t first, uint64_t end,
                                     uint64_t nope) {
  std::vector<ActRows> out;
  for (uint64_t j = first; j < end; ++j) {
    ActRows rows;
    rows.reserve(preps.size());
    for (const MlaRowPrep& p : preps) {
      if (p.q_nope.size() < mul_checked(j + 1, nope, "mla_head_slices")) {
        base::panic("mla_head_slices: a q_nope of " + n2s(p.q_nope.size()) + " floats for head " + n2s(j));
      }
      rows.emplace_back(p.q_nope.data() + j * nope, nope);
    }
    out.push_back(std::move(rows));
  }
  return out;
}

base::Result<std::vector<fan::F32Rows>> mla_head_gemms(fan::Fan& fan, const WeightReader& reader,
                                                       uint64_t first_head, bool cut, const std::string& name,
                                                       uint64_t a, uint64_t in_width,
                                                       const std::vector<ActRows>& per_head, uint64_t heads) {
  if (per_head.size() != heads) {
    base::panic("mla_head_gemms: " + n2s(per_head.size()) + " slice lists for " + n2s(heads) + " heads");
  }
  std::vector<MatrixEntry> entries;
  const auto shape = reader.shape(name);
  for (uint64_t n = 0; n < heads; ++n) {
    const uint64_t head = add_checked(first_head, n, "mla_head_gemms");
    // A cut store keeps each head's rows as a group of their own, so the request starts at row 0
    // there; otherwise it addresses the head's rows inside the whole tensor. With a = 512, head 3
    // asks for rows from 1536 on.
    if (cut) {
      entries.push_back({group_name(name, head), per_head[n], a, in_width, 0, a});
    } else {
      const uint64_t r0 = mul_checked(a, head, "mla_head_gemms");
      // Without a known shape, the end of this head's rows stands in as the tensor's row total.
      const uint64_t t = shape ? shape->rows : add_checked(r0, a, "mla_head_gemms");
      entries.push_back({name, per_head[n], a, in_width, r0, t});
    }
  }
  return gemm_many(fan, reader, entries, std::max<uint64_t>(fan.width(fan::wide_hint()), 1));
}

// Results are accumulated into item.out, so the buffer must arrive zeroed. The head comes from the
// index alone, which is why the item list must stay span-major with exactly H items per span.
void mla_latent_attention(const MlaAttnInputs& in, uint64_t index, MlaItem& item) {
  const MlaSettings& s = *in.s;
  const uint64_t H = s.heads, kl = s.kv_lora, r = s.rope;
  if (H == 0 || kl == 0) base::panic("mla_latent_attention: division by zero (heads or kv_lora 0)");
  const uint64_t h = index % H;
  if (item.span >= in.spans.size() || item.span >= in.caches.size()) base::panic("mla_latent_attention: a span past the list");
  const CallSpan& sp = in.spans[item.span];
  const LatentCache& cache = *in.caches[item.span];
  if (item.out.size() < mul_checked(sp.rows(), kl, "mla_latent_attention")) {
    base::panic("mla_latent_attention: an item buffer of " + n2s(item.out.size()) + " floats for " + n2s(sp.rows()) +
                " rows");
  }
  const fan::F32Rows& lq = (*in.latent_q).at(h);
  // The tile path needs both widths to be multiples of 8; otherwise the scalar loops below do the
  // same sums one element at a time.
  const bool vec = gemm_tile::vector_fma() && kl % 8 == 0 && r % 8 == 0;
  // Every position the span's rows read, checked once.
  std::vector<const float*> lat, kp;
  if (sp.rows() > 0) {
    // The last row of the span reads the most positions, so checking up to it covers every earlier
    // row. A cache that lacks the span's own rows panics here.
    const uint64_t last = add_checked(sp.pos, sp.rows() - 1, "mla_latent_attention");
    lat.resize(last + 1);
    kp.resize(last + 1);
    for (uint64_t d = 0; d <= last; ++d) {
      lat[d] = cache_row(cache, false, d, kl, kl);
      kp[d] = cache_row(cache, true, d, r, kl);
    }
  }
  std::vector<float> scores, lt, kt;
  if (vec) {
    lt.assign(kTile * kl, 0.0f);
    kt.assign(kTile * std::max<uint64_t>(r, 1), 0.0f);
  }
  for (uint64_t o = 0; o < sp.rows(); ++o) {
    const uint64_t row = sp.first + o;
    // Position p attends to positions 0 to p inclusive, which makes the attention causal without a
    // mask. A span at position 10 scores 11 entries for its first row and 12 for its second.
    const uint64_t p = add_checked(sp.pos, o, "mla_latent_attention");
    const fan::F32Row& q = lq.at(row);
    const MlaRowPrep& prep = (*in.preps).at(row);
    if (q.size() < kl || prep.q_pe.size() < mul_checked(h + 1, r, "mla_latent_attention")) {
      base::panic("mla_latent_attention: a latent query of " + n2s(q.size()) + " floats or a short q_pe");
    }
    scores.assign(p + 1, 0.0f);
    const float* qpe = prep.q_pe.data() + h * r;
    if (vec) {
      // v16 starts at zero because it is never written when there is no rope part, yet it is still
      // added to each score.
      float w16[kTile], v16[kTile] = {};
      for (uint64_t t0 = 0; t0 <= p; t0 += kTile) {
        const uint64_t count = std::min(kTile, p + 1 - t0);
        for (uint64_t d = t0 + kTile; d < std::min(p + 1, t0 + 2 * kTile); ++d) prefetch_row(lat[d], kl);
        tile_transpose(lat.data() + t0, count, 0, kl, lt.data());
        tile_dot16(q.data(), lt.data(), kl, w16);
        if (r > 0) {
          tile_transpose(kp.data() + t0, count, 0, r, kt.data());
          tile_dot16(qpe, kt.data(), r, v16);
        }
        // The last tile may be partial: for p = kTile only one position is left, so only `count`
        // lanes are copied into the scores.
        for (uint64_t x = 0; x < count; ++x) {
          scores[t0 + x] = s.scale == 1.0f ? w16[x] + v16[x] : (w16[x] + v16[x]) * s.scale;
        }
      }
    } else {
      for (uint64_t d = 0; d <= p; ++d) {
        float w = 0.0f, v = 0.0f;
        for (uint64_t i = 0; i < kl; ++i) w = fmaf_exact(q[i], lat[d][i], w);
        for (uint64_t i = 0; i < r; ++i) v = fmaf_exact(qpe[i], kp[d][i], v);
        scores[d] = s.scale == 1.0f ? w + v : (w + v) * s.scale;
      }
    }
    // Subtracting the maximum before expf makes the largest term 1, so large scores cannot
    // overflow and the sum cannot vanish.
    float m = -std::numeric_limits<float>::infinity();
    for (float x : scores) {
      if (x > m) m = x;
    }
    float sum = 0.0f;
    for (float& x : scores) {
      x = expf(x - m);
      sum = sum + x;
    }
    const float inv = 1.0f / sum;
    float* out = item.out.data() + o * kl;
    // Latents are added in ascending position order in both paths; changing that order would
    // change the rounding of the result.
    for (uint64_t d = 0; d <= p; ++d) {
      const float weight = inv * scores[d];
      const float* c = lat[d];
      if (vec) {
        if (d + kAhead <= p) prefetch_row(lat[d + kAhead], kl);
        axpy_fma(weight, c, out, kl);
      } else {
        for (uint64_t i = 0; i < kl; ++i) out[i] = fmaf_exact(weight, c[i], out[i]);
      }
    }
  }
}

std::vector<MlaItem> mla_attention_items(fan::Fan& fan, const MlaAttnInputs& in) {
  const uint64_t H = in.s->heads;
  std::vector<MlaItem> items;
  for (uint64_t f = 0; f < in.spans.size(); ++f) {
    for (uint64_t h = 0; h < H; ++h) {
      items.push_back({std::vector<float>(mul_checked(in.spans[f].rows(), in.s->kv_lora, "mla_attention_items"), 0.0f), f});
    }
  }
  // Each job writes only its own item's buffer, and the index handed to it must be the item's
  // place in the list, since the head is derived from it.
  fan::band_dispatch(fan, items, [&in](uint64_t i, MlaItem& it) { mla_latent_attention(in, i, it); });
  return items;
}

std::vector<ActRows> mla_out_slices(const std::vector<MlaItem>& items, std::span<const CallSpan> spans, uint64_t rows,
                                    uint64_t heads, uint64_t kv_lora) {
  // Rows that no span covers keep an empty view. `heads` must equal the count used to build the
  // items, because f * heads + i locates the item of span f and head i; with 8 heads, span 2 and
  // head 3 use item 19.
  std::vector<ActRows> out(heads, ActRows(rows));
  for (uint64_t f = 0; f < spans.size(); ++f) {
    for (uint64_t i = 0; i < heads; ++i) {
      const MlaItem& it = items.at(f * heads + i);
      for (uint64_t o = 0; o < spans[f].rows(); ++o) {
        const uint64_t row = spans[f].first + o;
        if (row >= rows || it.out.size() < (o + 1) * kv_lora) base::panic("mla_out_slices: a row past its item");
        out[i][row] = std::span<const float>(it.out.data() + o * kv_lora, kv_lora);
      }
    }
  }
  return out;
}

}  // namespace moe_compute::kernels
