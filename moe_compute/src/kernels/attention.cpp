/*
 * Computes attention for a batch of texts on the CPU, and separately scales rows by a sigmoid
 * gate. The batched entry checks all shapes, cuts each text into bands of query rows and makes one
 * job per band and key/value group. A job scores its queries against the visible keys, turns the
 * scores into softmax weights in the same table and adds the weighted values onto its output
 * slices. Jobs share masks, texts and keys read-only and write disjoint slices of the output rows,
 * so they take no locks. Vector and portable kernels keep the same order of operations per result.
 */
#include "moe_compute/src/kernels/attention.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "moe_compute/src/kernels/gemm_tile.hpp"
#include "moe_compute/src/kernels/fma_tiles.hpp"
#include "moe_compute/src/kernels/kernel_util.hpp"

namespace moe_compute::kernels {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }

// Counts score tables too large for the thread's own scratch. Relaxed order is enough, as no other
// data depends on the count.
std::atomic<uint64_t> g_oneoff{0};

// Bytes of scores one job's table may take per group before its band is cut.
constexpr uint64_t kJobScoreBytes = 262144;

// An overflowing product is pinned at the maximum, so a huge cost estimate stays huge and does not
// wrap to a small one.
uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The work of one key/value group on one band of one text. It borrows everything it points to, so
// mask, text and output rows must stay in place until the job has run.
struct AttnJob {
  const AttnMask* mask = nullptr;
  const AttnText* text = nullptr;
  std::vector<float*> outs;  // the band's rows, each gw floats of group u
  uint64_t first_row = 0;    // within the text
  uint64_t rows = 0;
  uint64_t pos0 = 0;  // position of the band's first row
  uint64_t u = 0, heads = 0, hd = 0, groups = 0;
  float scale = 1.0f;
};

// Key or value row at position i for group u (hd floats from u * hd), with
// the row's length checked.
const float* kv_row(const AttnText& t, bool keys, uint64_t i, uint64_t need) {
  // Non-null k_rows selects the in-call rows for keys and values alike, so v_rows must then be set
  // as well; attention_batched checks that before building jobs.
  if (t.k_rows != nullptr) {
    const fan::F32Rows& rows = keys ? *t.k_rows : *t.v_rows;
    if (i >= rows.size() || rows[i].size() < need) {
      base::panic("attend_block: call row " + n2s(i) + " of " + n2s(rows.size()) + " holds fewer than " +
                  n2s(need) + " floats");
    }
    return rows[i].data();
  }
  const KvSegments& s = keys ? t.k_cache : t.v_cache;
  // Only the row width is checked here; KvSegments::row checks the position.
  if (s.width < need) {
    base::panic("attend_block: cache rows of " + n2s(s.width) + " floats, " + n2s(need) + " needed");
  }
  return s.row(i);
}

// ---- Portable kernels ---------------------------------------------------------

void scores_scalar(const float* q, const std::vector<const float*>& keys, uint64_t L, uint64_t lo, uint64_t hi,
                   uint64_t koff, uint64_t hd, float scale, float* cells) {
  // keys and cells both start at position L, hence the i - L. The dimensions are added in rising
  // order with one rounding per step, which the vector lanes repeat; another order would change
  // the bits.
  for (uint64_t i = lo; i < hi; ++i) {
    const float* k = keys[i - L] + koff;
    float acc = 0.0f;
    for (uint64_t d = 0; d < hd; ++d) acc = fmaf_exact(q[d], k[d], acc);
    cells[i - L] = scale == 1.0f ? acc : scale * acc;
  }
}

// Adds onto what out already holds. Neither this nor the code that calls it clears the output
// first, so its previous contents are part of the result.
void values_scalar(const float* w, const std::vector<const float*>& vals, uint64_t L, uint64_t lo, uint64_t hi,
                   uint64_t voff, uint64_t hd, float* out) {
  for (uint64_t i = lo; i < hi; ++i) {
    const float* v = vals[i - L] + voff;
    const float wi = w[i - L];
    for (uint64_t l = 0; l < hd; ++l) out[l] = fmaf_exact(wi, v[l], out[l]);
  }
}

// ---- Vector kernels -----------------------------------------------------------
// Lanes are positions (scores) or value dims (weighted sums); every lane
// keeps its own chain in the scalar order, so the bits match the portable
// kernels.

// Scores of nh heads (query head slices q[h] at q + h * hd) against one tile.
template <int NH>
__attribute__((target("avx2,fma"))) void tile_scores(const float* q, const float* kt, uint64_t hd, float scale,
                                                     float* const* cells, uint64_t count) {
  // Row d of the tile holds dimension d of neighbouring positions, so one register covers eight
  // positions and two cover sixteen. Each head has its own pair of accumulators.
  __m256 acc[NH][2];
  for (int h = 0; h < NH; ++h) acc[h][0] = acc[h][1] = _mm256_setzero_ps();
  for (uint64_t d = 0; d < hd; ++d) {
    const __m256 k0 = _mm256_loadu_ps(kt + d * kTile), k1 = _mm256_loadu_ps(kt + d * kTile + 8);
    for (int h = 0; h < NH; ++h) {
      const __m256 qb = _mm256_broadcast_ss(q + h * hd + d);
      acc[h][0] = _mm256_fmadd_ps(qb, k0, acc[h][0]);
      acc[h][1] = _mm256_fmadd_ps(qb, k1, acc[h][1]);
    }
  }
  const __m256 sc = _mm256_set1_ps(scale);
  alignas(32) float tmp[kTile];
  for (int h = 0; h < NH; ++h) {
    __m256 a0 = acc[h][0], a1 = acc[h][1];
    if (scale != 1.0f) {
      a0 = _mm256_mul_ps(sc, a0);
      a1 = _mm256_mul_ps(sc, a1);
    }
    _mm256_store_ps(tmp, a0);
    _mm256_store_ps(tmp + 8, a1);
    // The last tile may cover fewer positions than it has lanes. Going through tmp and copying
    // only count cells keeps the surplus lanes from overwriting the next head's scores.
    std::copy(tmp, tmp + count, cells[h]);
  }
}

// out[h][l] += w[h][i] * v_i[l] over positions i in [lo, hi) for nh heads:
// each value row is read once and serves every head; the outputs stay in
// L1 while the positions stream past.
template <int NH>
__attribute__((target("avx2,fma"))) void values_heads_vec(const float* const* w, const float* const* vals,
                                                          uint64_t lo, uint64_t hi, uint64_t L, uint64_t voff,
                                                          uint64_t hd, float* const* out) {
  for (uint64_t i = lo; i < hi; ++i) {
    const float* v = vals[i - L] + voff;
    // Rows of a cache sit a whole position apart, past what the hardware
    // prefetcher follows: ask for a row a few positions ahead.
    if (i + kAhead < hi) prefetch_row(vals[i + kAhead - L] + voff, hd);
    __m256 wb[NH];
    for (int h = 0; h < NH; ++h) wb[h] = _mm256_broadcast_ss(w[h] + (i - L));
    // Steps by whole registers with no tail loop, so hd must be a multiple of 8; attend_block
    // takes this path only then.
    for (uint64_t l = 0; l < hd; l += 8) {
      const __m256 vv = _mm256_loadu_ps(v + l);
      for (int h = 0; h < NH; ++h) {
        float* o = out[h] + l;
        _mm256_storeu_ps(o, _mm256_fmadd_ps(wb[h], vv, _mm256_loadu_ps(o)));
      }
    }
  }
}

template <int NH>
void values_heads(const float* const* w, const std::vector<const float*>& vals, uint64_t L, uint64_t lo, uint64_t hi,
                  uint64_t voff, uint64_t hd, float* const* out) {
  values_heads_vec<NH>(w, vals.data(), lo, hi, L, voff, hd, out);
}

template <int NH>
void scores_heads(const float* q, const float* kt, uint64_t hd, float scale, float* const* cells, uint64_t count) {
  tile_scores<NH>(q, kt, hd, scale, cells, count);
}

// ---- Scratch ------------------------------------------------------------------

thread_local std::vector<float> t_scratch;

// Lends the thread's buffer for small tables and owns a one-off buffer for large ones. The
// thread's buffer grows and is kept, so it may hold cells of an earlier job: write a cell before
// reading it. Only one small scratch may be in use per thread, since two would share the same
// memory.
class ScoreScratch {
 public:
  explicit ScoreScratch(uint64_t floats) {
    if (floats > kAttnScratchFloats) {
      own_.reset(new float[floats]());
      data_ = own_.get();
      g_oneoff.fetch_add(1, std::memory_order_relaxed);
    } else {
      if (t_scratch.size() < floats) t_scratch.resize(floats, 0.0f);
      data_ = t_scratch.data();
    }
  }
  float* data() { return data_; }

 private:
  std::unique_ptr<float[]> own_;
  float* data_ = nullptr;
};

// Runs one job in fixed stages: visible ranges, scores, softmax in place, weighted sums. All heads
// of the group share one key slice and one value slice per position.
void attend_block(const AttnJob& job) {
  const uint64_t hpg = job.heads / job.groups;
  const uint64_t hd = job.hd, u = job.u;
  const uint64_t gw = hpg * hd;
  if (job.groups < u + 1 || job.outs.size() != job.rows) {
    base::panic("attend_block: kv groups [" + n2s(u) + ", " + n2s(u + 1) + ") of " + n2s(job.groups) + ", each row " +
                n2s(gw) + " floats");
  }
  const AttnText& t = *job.text;
  const uint64_t m = job.rows;
  std::vector<PosRange> rng(m);
  for (uint64_t j = 0; j < m; ++j) rng[j] = visible_range(*job.mask, t.lo, t.hi, job.pos0 + j);
  // Both bounds of a visible range never fall as the position grows, so the first row's start and
  // the last row's end enclose the whole band. This needs at least one row, which every band has.
  const uint64_t L = rng[0].lo, Hs = rng[m - 1].hi;
  const uint64_t S = sub_sat(Hs, L);
  const uint64_t pairs = mul_checked(hpg, m, "attend_block");
  // Each pair of row and head has S score cells, and one more float for its inverse sum. With 2
  // heads, 3 rows and S = 10 there are 6 pairs and 66 floats, and inv starts at 60.
  const uint64_t floats = mul_checked(S + 1, pairs, "attend_block");
  // A query row holds hpg slices per group, so group u ends at (u + 1) * gw floats. Key and value
  // rows hold one slice per group and need only (u + 1) * hd.
  const uint64_t qneed = mul_checked(u + 1, gw, "attend_block");
  for (uint64_t j = 0; j < m; ++j) {
    if (t.queries[job.first_row + j].size() < qneed) {
      base::panic("attend_block: a query row of " + n2s(t.queries[job.first_row + j].size()) + " floats, " +
                  n2s(qneed) + " needed");
    }
  }
  ScoreScratch scratch(floats);
  float* table = scratch.data();
  float* inv = table + pairs * S;

  const uint64_t kvneed = mul_checked(u + 1, hd, "attend_block");
  std::vector<const float*> keys(S), vals(S);
  // Row pointers are looked up and checked once for the whole span, so the kernels can run without
  // bounds tests.
  for (uint64_t i = 0; i < S; ++i) keys[i] = kv_row(t, true, L + i, kvneed);

  const bool vec = gemm_tile::vector_fma() && hd % 8 == 0 && hd > 0;
  const uint64_t koff = u * hd;
  if (vec) {
    std::vector<float> kt(kTile * hd);
    // Tiles are the outer loop, so that each transposed tile serves every row and head of the band
    // before the next one is built.
    for (uint64_t t0 = L; t0 < Hs; t0 += kTile) {
      const uint64_t count = std::min(kTile, Hs - t0);
      // Asks for the key rows of the next tile while this one is being worked on.
      for (uint64_t i = t0 + kTile; i < std::min(Hs, t0 + 2 * kTile); ++i) prefetch_row(keys[i - L] + koff, hd);
      tile_transpose(keys.data() + (t0 - L), count, koff, hd, kt.data());
      for (uint64_t j = 0; j < m; ++j) {
        // Rows that see nothing of this tile are passed over. A row that sees part of it still
        // gets scores for all count positions; the surplus cells do no harm, as the softmax and
        // the sums read only the row's own range.
        if (rng[j].lo >= rng[j].hi || rng[j].hi <= t0 || rng[j].lo >= t0 + count) continue;
        const float* q = t.queries[job.first_row + j].data() + hpg * u * hd;
        for (uint64_t k = 0; k < hpg;) {
          // Heads go in packs of up to four, the pack size being a template argument: 6 heads run
          // as 4 and then 2.
          const uint64_t nh = std::min<uint64_t>(hpg - k, 4);
          float* cells[4];
          // Score rows are ordered by query row, then by head, and t0 - L is the tile's offset
          // within a row.
          for (uint64_t h = 0; h < nh; ++h) cells[h] = table + (hpg * j + k + h) * S + (t0 - L);
          switch (nh) {
            case 4: scores_heads<4>(q + k * hd, kt.data(), hd, job.scale, cells, count); break;
            case 3: scores_heads<3>(q + k * hd, kt.data(), hd, job.scale, cells, count); break;
            case 2: scores_heads<2>(q + k * hd, kt.data(), hd, job.scale, cells, count); break;
            default: scores_heads<1>(q + k * hd, kt.data(), hd, job.scale, cells, count); break;
          }
          k += nh;
        }
      }
    }
  } else {
    for (uint64_t j = 0; j < m; ++j) {
      if (rng[j].lo >= rng[j].hi) continue;
      const float* q = t.queries[job.first_row + j].data() + hpg * u * hd;
      for (uint64_t k = 0; k < hpg; ++k) {
        scores_scalar(q + k * hd, keys, L, rng[j].lo, rng[j].hi, koff, hd, job.scale, table + (hpg * j + k) * S);
      }
    }
  }

  // Softmax, then the weights in place of the scores.
  for (uint64_t j = 0; j < m; ++j) {
    for (uint64_t k = 0; k < hpg; ++k) {
      const uint64_t pair = hpg * j + k;
      if (rng[j].lo >= rng[j].hi) {
        // One over an empty sum. No score is read for such a row, and the summing loop skips it,
        // so its output stays as it came in.
        inv[pair] = std::numeric_limits<float>::infinity();
        continue;
      }
      float* c = table + pair * S;
      const uint64_t a = rng[j].lo - L, b = rng[j].hi - L;
      // Taking the largest score off first keeps expf from overflowing: the largest becomes exp(0)
      // = 1 and the others lie between 0 and 1. Scores 1000 and 999 become 1 and 0.368, sum to
      // 1.368 and give weights 0.731 and 0.269.
      float mx = -std::numeric_limits<float>::infinity();
      for (uint64_t i = a; i < b; ++i) {
        if (c[i] > mx) mx = c[i];
      }
      float sum = 0.0f;
      for (uint64_t i = a; i < b; ++i) {
        c[i] = expf(c[i] - mx);
        // Added one at a time in position order; grouping the terms differently could change the
        // rounded sum.
        sum = sum + c[i];
      }
      inv[pair] = 1.0f / sum;
      for (uint64_t i = a; i < b; ++i) c[i] = c[i] * inv[pair];
    }
  }

  for (uint64_t i = 0; i < S; ++i) vals[i] = kv_row(t, false, L + i, kvneed);
  for (uint64_t j = 0; j < m; ++j) {
    if (rng[j].lo >= rng[j].hi) continue;
    float* out = job.outs[j];
    if (vec) {
      for (uint64_t k = 0; k < hpg;) {
        const uint64_t nh = std::min<uint64_t>(hpg - k, 4);
        const float* w[4];
        float* o[4];
        // Weights and outputs are addressed per head, while the value rows are common to the pack.
        // The weight rows start at position L, as the kernel expects.
        for (uint64_t h = 0; h < nh; ++h) {
          w[h] = table + (hpg * j + k + h) * S;
          o[h] = out + (k + h) * hd;
        }
        switch (nh) {
          case 4: values_heads<4>(w, vals, L, rng[j].lo, rng[j].hi, koff, hd, o); break;
          case 3: values_heads<3>(w, vals, L, rng[j].lo, rng[j].hi, koff, hd, o); break;
          case 2: values_heads<2>(w, vals, L, rng[j].lo, rng[j].hi, koff, hd, o); break;
          default: values_heads<1>(w, vals, L, rng[j].lo, rng[j].hi, koff, hd, o); break;
        }
        k += nh;
      }
    } else {
      for (uint64_t k = 0; k < hpg; ++k) {
        values_scalar(table + (hpg * j + k) * S, vals, L, rng[j].lo, rng[j].hi, koff, hd, out + k * hd);
      }
    }
  }
}

}  // namespace

// Positions below split are read from seg0 and the others from seg1, which is numbered from zero
// again: with split 4, position 6 is row 2 of seg1. Testing the width first avoids a division by
// zero, and dividing by it counts whole rows only.
const float* KvSegments::row(uint64_t i) const {
  if (i < split) {
    if (width == 0 || i >= seg0.size() / width) {
      base::panic("attention: prefix position " + n2s(i) + " past a segment of " + n2s(seg0.size()) + " floats");
    }
    return seg0.data() + i * width;
  }
  const uint64_t j = i - split;
  if (width == 0 || j >= seg1.size() / width) {
    base::panic("attention: position " + n2s(i) + " past a cache of " + n2s(split) + " + " +
                n2s(width == 0 ? 0 : seg1.size() / width) + " positions");
  }
  return seg1.data() + j * width;
}

uint64_t KvSegments::positions() const { return split + (width == 0 ? 0 : seg1.size() / width); }

// The half-open range of positions that position p may attend to within [lo, hi). With p = 10 and
// a window of 4, a causal mask gives 7 to 10, four positions counting p itself; without causality
// the window reaches both ways and gives 6 to 14. Saturating arithmetic holds the bounds at the
// ends of the integer range.
PosRange visible_range(const AttnMask& mask, uint64_t lo, uint64_t hi, uint64_t p) {
  PosRange r;
  if (mask.causal) {
    r.hi = std::min(add_sat(p, 1), hi);
    r.lo = mask.window ? std::max(lo, sub_sat(add_sat(p, 1), *mask.window)) : lo;
  } else if (mask.window) {
    r.lo = std::max(lo, sub_sat(p, *mask.window));
    r.hi = std::min(add_sat(add_sat(p, *mask.window), 1), hi);
  } else {
    r.lo = lo;
    r.hi = hi;
  }
  // An empty range is folded to lo == hi, so that hi - lo is zero and cannot wrap where
  // attention_bands subtracts.
  if (r.lo > r.hi) r.lo = r.hi;
  return r;
}

// Cuts n query rows into consecutive, non-empty bands of roughly equal visible work. The band
// count follows the text's share of the fan's width, and a cap on rows limits the score table of
// each job.
std::vector<AttnBand> attention_bands(const AttnMask& mask, const AttnText& t, uint64_t n, uint64_t total_rows,
                                      uint64_t kv_groups, uint64_t hpg, uint64_t width) {
  std::vector<AttnBand> bands;
  if (n == 0) return bands;
  const uint64_t diff = sub_sat(t.hi, t.lo);
  uint64_t keys = diff;
  if (mask.window) {
    // The widest range any row can have: the window itself under a causal mask, or the window on
    // both sides plus the position itself.
    keys = mask.causal ? std::min(diff, *mask.window) : std::min(diff, add_sat(mul_sat(2, *mask.window), 1));
  }
  // Bytes of scores per query row, at 4 per float. With 4 heads per group and 1024 keys a row
  // costs 16384 bytes, so a band may hold 262144 / 16384 = 16 rows. A row that is over the limit
  // alone still gets a band.
  const uint64_t cost = mul_sat(mul_sat(4, hpg), std::max<uint64_t>(keys, 1));
  uint64_t per_job = cost > kJobScoreBytes ? 0 : kJobScoreBytes / cost;
  per_job = std::max<uint64_t>(per_job, 1);
  using u128 = unsigned __int128;
  const u128 denom = static_cast<u128>(total_rows) * kv_groups;
  if (denom == 0) base::panic("attention: division by zero (total rows x kv groups)");
  // Rounded up. 100 of 200 rows with 2 groups and width 16 want 1600 / 400 = 4 bands, which become
  // 8 jobs, half the width. The 128-bit type keeps the products from overflowing.
  const u128 want = (static_cast<u128>(n) * width + denom - 1) / denom;
  const uint64_t need = n / per_job + (n % per_job != 0);
  u128 nb = std::max<u128>(want, need);
  nb = std::min<u128>(nb, n);
  if (nb == 0) nb = 1;
  std::vector<uint64_t> work(n);
  u128 total = 0;
  for (uint64_t j = 0; j < n; ++j) {
    const PosRange r = visible_range(mask, t.lo, t.hi, add_sat(t.p0, j));
    // A row that sees nothing still counts as 1, which keeps the total above zero.
    work[j] = std::max<uint64_t>(r.hi - r.lo, 1);
    total += work[j];
  }
  u128 cum = 0;
  uint64_t start = 0;
  for (uint64_t j = 0; j < n; ++j) {
    cum += work[j];
    const u128 closed = bands.size();
    // A band closes when the work so far reaches the next of nb equal shares, multiplied out to
    // avoid division. Work 1, 2, 3, 4 with nb = 2 closes after the third row, as 2 * 6 >= 10, and
    // the last row forms the second band. The last row closes its band in any case, so no row is
    // left over.
    if (nb * cum >= total * (closed + 1) || j + 1 == n || j + 1 - start >= per_job) {
      bands.push_back({start, j + 1});
      start = j + 1;
    }
  }
  return bands;
}

void attention_batched(fan::Fan& fan, const std::vector<AttnText>& texts, uint64_t total_rows,
                       fan::F32Rows& out_rows, uint64_t heads, uint64_t head_dim, float scale, uint64_t kv_groups,
                       const AttnMask& mask) {
  // Must come before the division below. These shape checks run in the calling thread, before any
  // job is started.
  if (kv_groups == 0) base::panic("attention: division by zero (0 kv groups)");
  const uint64_t hpg = heads / kv_groups;
  // Reached when there are fewer heads than groups, zero heads included.
  if (hpg == 0) base::panic("attention: division by zero (" + n2s(heads) + " heads over " + n2s(kv_groups) + " kv groups)");
  // Heads past a whole number of groups would be left out without a word.
  if (heads % kv_groups != 0) {
    base::panic("attention: " + n2s(heads) + " heads do not split into " + n2s(kv_groups) + " kv groups");
  }
  if (total_rows != out_rows.size()) {
    base::panic("attention: " + n2s(total_rows) + " rows for " + n2s(out_rows.size()) + " output rows");
  }
  uint64_t width = fan.width(fan::wide_hint());
  if (width == 0) width = 1;
  const uint64_t gw = mul_checked(hpg, head_dim, "attention");
  const uint64_t row_len = mul_checked(kv_groups, gw, "attention");

  std::vector<AttnJob> jobs;
  // Texts take consecutive output rows in their order: texts of 3 and 2 queries use rows 0 to 2
  // and 3 to 4. A text without queries takes none.
  uint64_t next_row = 0;
  for (const AttnText& t : texts) {
    const uint64_t n = t.queries.size();
    if (n == 0) continue;
    if (n > out_rows.size() - next_row) {
      base::panic("attention: a text of " + n2s(n) + " rows where " + n2s(out_rows.size() - next_row) + " remain");
    }
    if (t.k_rows != nullptr && t.v_rows == nullptr) base::panic("attention: in-call keys without values");
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t len = out_rows[next_row + j].size();
      if (len != row_len) {
        base::panic("attention: an output row of " + n2s(len) + " floats for " + n2s(kv_groups) + " kv groups x " +
                    n2s(gw));
      }
    }
    // With hpg already known to be non-zero, this means a head_dim of zero.
    if (gw == 0) base::panic("chunk size must be non-zero");
    for (const AttnBand& b : attention_bands(mask, t, n, total_rows, kv_groups, hpg, width)) {
      for (uint64_t u = 0; u < kv_groups; ++u) {
        AttnJob job;
        job.mask = &mask;
        job.text = &t;
        job.first_row = b.first;
        job.rows = b.end - b.first;
        job.pos0 = add_sat(t.p0, b.first);
        job.u = u;
        job.heads = heads;
        job.hd = head_dim;
        job.groups = kv_groups;
        job.scale = scale;
        job.outs.reserve(job.rows);
        // Each group writes its own gw floats of a row, starting at u * gw, so jobs of different
        // groups can fill the same row at once.
        for (uint64_t j = b.first; j < b.end; ++j) job.outs.push_back(out_rows[next_row + j].data() + u * gw);
        jobs.push_back(std::move(job));
      }
    }
    next_row += n;
  }
  std::vector<fan::Job> batch;
  batch.reserve(jobs.size());
  // The closures refer to the entries of jobs, so they are made only once that vector is complete;
  // growing it afterwards would move the entries away from under them.
  for (const AttnJob& j : jobs) batch.emplace_back([&j] { attend_block(j); });
  fan.run(std::move(batch));
}

void attention_batched(const std::vector<AttnText>& texts, uint64_t total_rows, fan::F32Rows& out_rows,
                       uint64_t heads, uint64_t head_dim, float scale, uint64_t kv_groups, const AttnMask& mask) {
  attention_batched(fan::installed(), texts, total_rows, out_rows, heads, head_dim, scale, kv_groups, mask);
}

uint64_t attention_oneoff_buffers() { return g_oneoff.load(std::memory_order_relaxed); }

// ---- Output gate ----------------------------------------------------------------

namespace {
// Multiplies each value by the sigmoid of its gate; a gate of 0 halves the value. Where the gate
// row is shorter, the rest of the row stays unchanged.
void gate_row(fan::F32Row& row, const fan::F32Row& gate) {
  const size_t n = std::min(row.size(), gate.size());
  for (size_t j = 0; j < n; ++j) row[j] = (1.0f / (expf(-gate[j]) + 1.0f)) * row[j];
}

// Surplus gate rows are accepted and ignored. Too few would make the row loops index past the end
// of gates.
void gates_cover(const fan::F32Rows& rows, const fan::F32Rows& gates) {
  if (rows.size() > gates.size()) {
    base::panic("sigmoid_gate_rows: " + n2s(rows.size()) + " rows for " + n2s(gates.size()) + " gate rows");
  }
}
}  // namespace

void sigmoid_gate_bands(fan::Fan& fan, fan::F32Rows& rows, const fan::F32Rows& gates) {
  gates_cover(rows, gates);
  fan::band_dispatch(fan, rows, [&gates](uint64_t i, fan::F32Row& row) { gate_row(row, gates[i]); });
}

void sigmoid_gate_rows(fan::Fan& fan, fan::F32Rows& rows, const fan::F32Rows& gates, uint64_t work_hint) {
  gates_cover(rows, gates);
  if (rows.empty()) return;
  // Work up to the grain stays in the calling thread. Both paths apply gate_row once per row, so
  // the choice does not change the result.
  if (fan::fan_work(rows.size(), work_hint) <= fan::fan_grain()) {
    for (size_t i = 0; i < rows.size(); ++i) gate_row(rows[i], gates[i]);
    return;
  }
  sigmoid_gate_bands(fan, rows, gates);
}

void sigmoid_gate_rows(fan::F32Rows& rows, const fan::F32Rows& gates, uint64_t work_hint) {
  sigmoid_gate_rows(fan::installed(), rows, gates, work_hint);
}

}  // namespace moe_compute::kernels
