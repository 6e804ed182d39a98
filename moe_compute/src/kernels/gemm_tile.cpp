#include "moe_compute/src/kernels/gemm_tile.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/src/cpu_features.h"
#include "base/src/panic.hpp"
#include "moe_compute/src/kernels/kernel_util.hpp"
#include "moe_compute/src/kernels/bf16_simd.hpp"

namespace moe_compute::kernels {

KernelCounters& KernelCounters::instance() {
  static KernelCounters c;
  return c;
}

std::vector<std::pair<std::string, uint64_t>> KernelCounters::report() const {
  auto v = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {{"kernel_tile_calls", v(kernel_tile_calls)},
          {"kernel_f32widen_calls", v(kernel_f32widen_calls)},
          {"mx_stage_simd_calls", v(mx_stage_simd_calls)},
          {"mx_stage_scalar_calls", v(mx_stage_scalar_calls)},
          {"mx_tile_calls", v(mx_tile_calls)},
          {"fused_fans", v(fused_fans)},
          {"fused_matrices", v(fused_matrices)},
          {"kernel_tile: tile-fma/kc1024", 1}};
}

bool gemm_tile::available() { return false; }

uint64_t f32_widen_row_block(uint64_t k) {
  constexpr uint64_t kBudget = 262144;
  if (k > kBudget / 4) return 1;
  return std::max<uint64_t>(kBudget / (4 * std::max<uint64_t>(k, 1)), 1);
}

uint64_t f32_widen_band(uint64_t n, uint64_t parts) {
  const uint64_t p = std::max<uint64_t>(parts, 1);
  if (p == 1 || n == 0) return std::max<uint64_t>(n, 1);
  // Eight pieces a part where the matrix is wide enough, four where it is
  // narrower, so that a worker held up (descheduled, or late to the batch)
  // holds back only a small piece while the others take over the rest of
  // its share; bands of whole 32-column blocks (8 when narrow), so no band
  // ends in a column-at-a-time tail. A piece of a decode product still
  // streams a hundred KiB of weights or more, far more than its claim costs.
  const uint64_t pieces = n >= 256 * p ? 8 * p : n >= 32 * p ? 4 * p : p;
  const uint64_t unit = n >= 32 * pieces ? 32 : 8;
  const uint64_t raw = (n + pieces - 1) / pieces;
  return std::max<uint64_t>((raw + unit - 1) / unit * unit, unit);
}

F32Rows f32_rows_repeat(std::vector<float> row, uint64_t count) {
  F32Rows out;
  if (count == 0) return out;
  out.reserve(count);
  for (uint64_t i = 0; i + 1 < count; ++i) out.push_back(row);
  out.push_back(std::move(row));
  return out;
}

namespace {

// The output rows of a block of activation rows: out[0] is the block's
// first row.
using OutRows = std::span<std::vector<float>>;

// Weight columns are widened eight at a time into a K x 8 interleaved buffer
// (element m of the eight rows side by side), so one vector holds element m
// of eight outputs and a lane-wise FMA advances eight dot products by one
// index: each output still sums in index order.
constexpr uint64_t kLanes = 8;


// Portable form: one column at a time, std::fma (exact on every CPU).
void columns_scalar(const uint8_t* const* wrow, uint64_t cols, uint64_t k, const ActRows& rows, uint64_t r0,
                    uint64_t r1, OutRows out, uint64_t c0, float* buf) {
  for (uint64_t c = 0; c < cols; ++c) {
    for (uint64_t m = 0; m < k; ++m) buf[m] = bf16_to_f32(wrow[c] + 2 * m);
    for (uint64_t r = r0; r < r1; ++r) {
      const float* x = rows[r].data();
      float acc = 0.0f;
      for (uint64_t m = 0; m < k; ++m) acc = std::fma(buf[m], x[m], acc);
      out[r - r0][c0 + c] = acc;
    }
  }
}



// Eight weight rows into buf[m * 8 + j].
__attribute__((target("avx2,fma"))) void widen_interleave8(const uint8_t* const* w, uint64_t k, float* buf) {
  uint64_t m = 0;
  for (; m + 8 <= k; m += 8) {
    __m256 r0 = simd::widen8(w[0] + 2 * m), r1 = simd::widen8(w[1] + 2 * m), r2 = simd::widen8(w[2] + 2 * m),
           r3 = simd::widen8(w[3] + 2 * m), r4 = simd::widen8(w[4] + 2 * m), r5 = simd::widen8(w[5] + 2 * m),
           r6 = simd::widen8(w[6] + 2 * m), r7 = simd::widen8(w[7] + 2 * m);
    simd::transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
    float* b = buf + m * kLanes;
    _mm256_storeu_ps(b, r0);
    _mm256_storeu_ps(b + 8, r1);
    _mm256_storeu_ps(b + 16, r2);
    _mm256_storeu_ps(b + 24, r3);
    _mm256_storeu_ps(b + 32, r4);
    _mm256_storeu_ps(b + 40, r5);
    _mm256_storeu_ps(b + 48, r6);
    _mm256_storeu_ps(b + 56, r7);
  }
  for (; m < k; ++m) {
    for (uint64_t j = 0; j < kLanes; ++j) buf[m * kLanes + j] = bf16_to_f32(w[j] + 2 * m);
  }
}

// G groups of eight columns (buffers G apart by 8K floats) times R rows:
// G x R independent accumulators hide the FMA latency.
template <int G, int R>
__attribute__((target("avx2,fma"))) inline void micro(const float* buf, uint64_t k, const float* const* x,
                                                      float* const* out) {
  __m256 acc[G][R];
  for (int g = 0; g < G; ++g)
    for (int r = 0; r < R; ++r) acc[g][r] = _mm256_setzero_ps();
  for (uint64_t m = 0; m < k; ++m) {
    __m256 w[G];
    for (int g = 0; g < G; ++g) w[g] = _mm256_loadu_ps(buf + g * k * kLanes + m * kLanes);
    for (int r = 0; r < R; ++r) {
      const __m256 xv = _mm256_broadcast_ss(x[r] + m);
      for (int g = 0; g < G; ++g) acc[g][r] = _mm256_fmadd_ps(w[g], xv, acc[g][r]);
    }
  }
  for (int g = 0; g < G; ++g)
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out[r] + g * kLanes, acc[g][r]);
}

template <int G>
__attribute__((target("avx2,fma"))) void rows_pass(const float* buf, uint64_t k, const ActRows& rows, uint64_t r0,
                                                   uint64_t r1, OutRows out, uint64_t c0) {
  uint64_t r = r0;
  for (; r + 4 <= r1; r += 4) {
    const float* x[4] = {rows[r].data(), rows[r + 1].data(), rows[r + 2].data(), rows[r + 3].data()};
    float* o[4] = {out[r - r0].data() + c0, out[r + 1 - r0].data() + c0, out[r + 2 - r0].data() + c0,
                   out[r + 3 - r0].data() + c0};
    micro<G, 4>(buf, k, x, o);
  }
  for (; r < r1; ++r) {
    const float* x[1] = {rows[r].data()};
    float* o[1] = {out[r - r0].data() + c0};
    micro<G, 1>(buf, k, x, o);
  }
}

__attribute__((target("avx2,fma"))) void columns_avx2(const uint8_t* const* wrow, uint64_t cols, uint64_t k,
                                                      const ActRows& rows, uint64_t r0, uint64_t r1, OutRows out,
                                                      uint64_t c0, float* buf) {
  uint64_t c = 0;
  for (; c + 2 * kLanes <= cols; c += 2 * kLanes) {
    widen_interleave8(wrow + c, k, buf);
    widen_interleave8(wrow + c + kLanes, k, buf + k * kLanes);
    rows_pass<2>(buf, k, rows, r0, r1, out, c0 + c);
  }
  for (; c + kLanes <= cols; c += kLanes) {
    widen_interleave8(wrow + c, k, buf);
    rows_pass<1>(buf, k, rows, r0, r1, out, c0 + c);
  }
  if (c < cols) {
    // A tail of fewer than eight: one block whose spare lanes repeat its
    // last row, each row's eight lanes summed into a scratch and the kept
    // ones copied out (every lane is its own chain, so they are the bits of
    // a full block).
    const uint64_t left = cols - c;
    const uint8_t* w[kLanes];
    for (uint64_t j = 0; j < kLanes; ++j) w[j] = wrow[c + std::min(j, left - 1)];
    widen_interleave8(w, k, buf);
    alignas(32) float tail[kLanes];
    float* t[1] = {tail};
    for (uint64_t r = r0; r < r1; ++r) {
      const float* x[1] = {rows[r].data()};
      micro<1, 1>(buf, k, x, t);
      std::copy(tail, tail + left, out[r - r0].data() + c0 + c);
    }
  }
}

// Values ahead of the current index that each row's prefetch asks for:
// eight lines of each row.
constexpr uint64_t kPrefetchAhead = 256;

// Lines a summed product's block asks for ahead at each step of eight
// indices (see summed_band: four lines a step stream its 16 rows, one more
// gets ahead of them).
constexpr uint64_t kAheadLines = 5;

// Few rows: the widened 8 x 8 blocks never leave the registers. Each block
// of eight columns by eight indices is widened and transposed, then its
// eight index vectors are folded into the accumulators one index after the
// other, so every output still sums in index order, the same bits as the
// buffered pass. G groups of eight columns side by side, R rows.

//
// With Ahead, each step of eight indices also asks for `ahead_per` lines of
// the span [ahead, ahead_end), in order: the rows a caller multiplies next,
// spread over the block so that the loads stay in flight while it computes.
template <int G, int R, bool Ahead = false>
__attribute__((target("avx2,fma"))) void fused_block(const uint8_t* const* w, uint64_t k, const float* const* x,
                                                     float* const* out, const uint8_t* ahead = nullptr,
                                                     const uint8_t* ahead_end = nullptr, uint64_t ahead_per = 0) {
  __m256 acc[G][R];
  for (int g = 0; g < G; ++g)
    for (int r = 0; r < R; ++r) acc[g][r] = _mm256_setzero_ps();
  uint64_t m = 0;
  for (; m + 8 <= k; m += 8) {
    if constexpr (Ahead) {
      // The summed products ask kAheadLines a step: those go without the
      // loop's two tests a line, which cost about as much as a step's
      // widening of one row.
      if (ahead_per == kAheadLines && ahead_end - ahead >= static_cast<std::ptrdiff_t>(64 * kAheadLines)) {
        for (uint64_t l = 0; l < kAheadLines; ++l) {
          _mm_prefetch(reinterpret_cast<const char*>(ahead + 64 * l), _MM_HINT_T0);
        }
        ahead += 64 * kAheadLines;
      } else {
        for (uint64_t l = 0; l < ahead_per && ahead < ahead_end; ++l, ahead += 64) {
          _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        }
      }
    }
    // Eight rows stream side by side, 16 bytes of each a step: each row's
    // line kPrefetchAhead values on is asked for once, ahead of the
    // hardware prefetcher, which follows fewer streams.
    if ((m & 31) == 0 && m + kPrefetchAhead < k) {
      for (int j = 0; j < G * static_cast<int>(kLanes); ++j) {
        _mm_prefetch(reinterpret_cast<const char*>(w[j] + 2 * (m + kPrefetchAhead)), _MM_HINT_T0);
      }
    }
    for (int g = 0; g < G; ++g) {
      const uint8_t* const* p = w + g * kLanes;
      __m256 t0 = simd::widen8(p[0] + 2 * m), t1 = simd::widen8(p[1] + 2 * m), t2 = simd::widen8(p[2] + 2 * m),
             t3 = simd::widen8(p[3] + 2 * m), t4 = simd::widen8(p[4] + 2 * m), t5 = simd::widen8(p[5] + 2 * m),
             t6 = simd::widen8(p[6] + 2 * m), t7 = simd::widen8(p[7] + 2 * m);
      simd::transpose8(t0, t1, t2, t3, t4, t5, t6, t7);
      for (int r = 0; r < R; ++r) {
        const float* xr = x[r] + m;
        __m256 a = acc[g][r];
        a = _mm256_fmadd_ps(t0, _mm256_broadcast_ss(xr + 0), a);
        a = _mm256_fmadd_ps(t1, _mm256_broadcast_ss(xr + 1), a);
        a = _mm256_fmadd_ps(t2, _mm256_broadcast_ss(xr + 2), a);
        a = _mm256_fmadd_ps(t3, _mm256_broadcast_ss(xr + 3), a);
        a = _mm256_fmadd_ps(t4, _mm256_broadcast_ss(xr + 4), a);
        a = _mm256_fmadd_ps(t5, _mm256_broadcast_ss(xr + 5), a);
        a = _mm256_fmadd_ps(t6, _mm256_broadcast_ss(xr + 6), a);
        a = _mm256_fmadd_ps(t7, _mm256_broadcast_ss(xr + 7), a);
        acc[g][r] = a;
      }
    }
  }
  for (; m < k; ++m) {
    for (int g = 0; g < G; ++g) {
      const uint8_t* const* p = w + g * kLanes;
      const __m256 t = _mm256_setr_ps(bf16_to_f32(p[0] + 2 * m), bf16_to_f32(p[1] + 2 * m),
                                      bf16_to_f32(p[2] + 2 * m), bf16_to_f32(p[3] + 2 * m),
                                      bf16_to_f32(p[4] + 2 * m), bf16_to_f32(p[5] + 2 * m),
                                      bf16_to_f32(p[6] + 2 * m), bf16_to_f32(p[7] + 2 * m));
      for (int r = 0; r < R; ++r) acc[g][r] = _mm256_fmadd_ps(t, _mm256_broadcast_ss(x[r] + m), acc[g][r]);
    }
  }
  for (int g = 0; g < G; ++g)
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out[r] + g * kLanes, acc[g][r]);
}

// One group of eight columns at a time: the fewer rows a worker streams
// side by side, the closer it comes to the memory's pace (measured on a
// 4096 x 4096 matrix: one group about twice as fast as four), and the eight
// lanes of one chain still outrun the memory.
template <int R>
__attribute__((target("avx2,fma"))) void fused_columns(const uint8_t* const* wrow, uint64_t cols, uint64_t k,
                                                       const ActRows& rows, uint64_t r0, OutRows out, uint64_t c0) {
  const float* x[R];
  float* o[R];
  for (int r = 0; r < R; ++r) x[r] = rows[r0 + r].data();
  uint64_t c = 0;
  for (; c + kLanes <= cols; c += kLanes) {
    for (int r = 0; r < R; ++r) o[r] = out[r].data() + c0 + c;
    fused_block<1, R>(wrow + c, k, x, o);
  }
  if (c < cols) {
    // A tail of fewer than eight columns runs as a whole block whose spare
    // lanes repeat its last row; each lane is its own chain, so the kept
    // lanes are the bits a full block gives, and nothing is read past a row.
    const uint64_t left = cols - c;
    const uint8_t* w[kLanes];
    for (uint64_t j = 0; j < kLanes; ++j) w[j] = wrow[c + std::min(j, left - 1)];
    alignas(32) float tail[R][kLanes];
    float* t[R];
    for (int r = 0; r < R; ++r) t[r] = tail[r];
    fused_block<1, R>(w, k, x, t);
    for (int r = 0; r < R; ++r) std::copy(tail[r], tail[r] + left, out[r].data() + c0 + c);
  }
}

// Rows [r0, r1), at most kFusedRows of them.
constexpr uint64_t kFusedRows = 4;

void columns_fused(const uint8_t* const* wrow, uint64_t cols, uint64_t k, const ActRows& rows, uint64_t r0,
                   uint64_t r1, OutRows out, uint64_t c0) {
  switch (r1 - r0) {
    case 1: fused_columns<1>(wrow, cols, k, rows, r0, out, c0); break;
    case 2: fused_columns<2>(wrow, cols, k, rows, r0, out, c0); break;
    case 3: fused_columns<3>(wrow, cols, k, rows, r0, out, c0); break;
    default: fused_columns<4>(wrow, cols, k, rows, r0, out, c0); break;
  }
}

// Summed products: a group's rows are short (a cut tensor's 128 inputs, 256
// bytes a row), so the rows of a block lie end to end and fused_block's
// look-ahead inside a row never fires; the block then waits for memory with
// nothing to compute (measured on one thread: about 5.5 GB/s against 12 GB/s
// from the cache). Each block instead asks for the block kSumAhead after it,
// a few lines a step.
constexpr uint64_t kSumAhead = 1;

// Groups of eight rows a block of a summed product (see summed_band).
constexpr int kSumGroups = 2;

// Output rows a band of a summed product: two bands a part, in whole blocks.
// A band streams each group's rows as one run of band x 256 bytes, and the
// finer cut of f32_widen_band (four to eight pieces a part) left runs of a
// few KiB, too short for the prefetch to get ahead before the next group's
// run began: measured on the layers benchmark's cut `down` (12 groups of
// 1024 x 128), the median cut / whole pace per byte went from 0.72 to 0.90.
uint64_t summed_band_rows(uint64_t n, uint64_t parts) {
  constexpr uint64_t kBlock = kSumGroups * kLanes;
  const uint64_t pieces = 2 * std::max<uint64_t>(parts, 1);
  return std::max<uint64_t>(((n + pieces - 1) / pieces + kBlock - 1) / kBlock * kBlock, kBlock);
}

// Each worker's band sums, kept between products: only ever written before
// they are read.
thread_local std::vector<float> t_sum_buffer;

// Outputs [c0, c1) of a summed product, R rows: group by group, block by
// block, each block's dot products added into the sums (the first group's
// stored), so each output is its groups' products summed in order. A block
// is kSumGroups groups of eight rows side by side, so that as many chains
// run at once: a row of 128 inputs is too short to hide one chain's
// latency behind the loads of the next rows.
template <int R>
__attribute__((target("avx2,fma"))) void summed_band(const std::vector<SummedWeight>& groups,
                                                     const std::vector<ActRows>& xs, uint64_t k, uint64_t c0,
                                                     uint64_t c1, F32Rows& out) {
  constexpr uint64_t kBlock = kSumGroups * kLanes;
  const uint64_t blocks = (c1 - c0 + kBlock - 1) / kBlock, items = blocks * groups.size();
  // The bytes of item i when its rows lie end to end (else none: the
  // hardware's prefetch alone).
  auto span_of = [&](uint64_t item) -> std::pair<const uint8_t*, const uint8_t*> {
    if (item >= items) return {nullptr, nullptr};
    const SummedWeight& g = groups[item / blocks];
    if (g.row_step != 2 * k) return {nullptr, nullptr};
    const uint64_t a = c0 + item % blocks * kBlock, b = std::min(a + kBlock, c1);
    const uint8_t* p = g.weight.data() + a * g.row_step;
    return {p, p + (b - a) * 2 * k};
  };
  const uint64_t steps = std::max<uint64_t>(k / 8, 1);
  const uint64_t per = (kBlock * 2 * k / 64 + steps - 1) / steps + 1;
  for (uint64_t i = 0; i < kSumAhead; ++i) {
    const auto [p, e] = span_of(i);
    for (const uint8_t* q = p; q < e; q += 64) _mm_prefetch(reinterpret_cast<const char*>(q), _MM_HINT_T0);
  }
  alignas(32) float part[R][kBlock];
  float* o[R];
  const float* x[R];
  for (int r = 0; r < R; ++r) o[r] = part[r];
  // The band's sums are kept here and written out once: the output rows'
  // lines at a band's edges are shared with the neighbouring bands, which
  // other workers write meanwhile, and a sum written back once a group
  // would bounce those lines between the cores every group.
  const uint64_t cols = c1 - c0;
  std::vector<float>& sums = t_sum_buffer;
  if (sums.size() < R * cols) sums.resize(R * cols);
  for (uint64_t item = 0; item < items; ++item) {
    const auto [pf, pf_end] = span_of(item + kSumAhead);
    const uint64_t gi = item / blocks;
    const SummedWeight& g = groups[gi];
    const uint64_t a = c0 + item % blocks * kBlock, left = std::min(kBlock, c1 - a);
    // A block short of its rows repeats its last row in the spare lanes,
    // which are then dropped: each lane is its own chain.
    const uint8_t* w[kBlock];
    for (uint64_t j = 0; j < kBlock; ++j) w[j] = g.weight.data() + (a + std::min(j, left - 1)) * g.row_step;
    for (int r = 0; r < R; ++r) x[r] = xs[gi][r].data();
    if (left > (kSumGroups - 1) * kLanes) {
      fused_block<kSumGroups, R, true>(w, k, x, o, pf, pf_end, per);
    } else {
      for (uint64_t b = 0; b * kLanes < left; ++b) {
        float* ob[R];
        for (int r = 0; r < R; ++r) ob[r] = part[r] + b * kLanes;
        fused_block<1, R, true>(w + b * kLanes, k, x, ob, pf, pf_end, per);
      }
    }
    for (int r = 0; r < R; ++r) {
      float* sum = sums.data() + r * cols + (a - c0);
      if (gi == 0) {
        std::copy(part[r], part[r] + left, sum);
      } else {
        for (uint64_t j = 0; j < left; ++j) sum[j] += part[r][j];
      }
    }
  }
  for (int r = 0; r < R; ++r) std::copy(sums.data() + r * cols, sums.data() + (r + 1) * cols, out[r].data() + c0);
}

bool cpu_has_avx2_fma() {
  constexpr uint32_t kNeeds = KORVEL_CPU_AVX2 | KORVEL_CPU_FMA;
  static const bool yes = (korvel_cpu_features() & kNeeds) == kNeeds;
  return yes;
}

std::atomic<bool> g_vector_off{false};

// Each worker's widening scratch, kept between products: only ever written
// before it is read, so it is never cleared.
thread_local std::vector<float> t_widen_buffer;

// What f32_widen_gemm refuses before any job starts, by panic.
void widen_checks(std::span<const uint8_t> weight, uint64_t n, uint64_t k, uint64_t row_step, const ActRows& rows) {
  for (uint64_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() < k) {
      base::panic("f32_widen_gemm: activation row " + std::to_string(r) + " holds " + std::to_string(rows[r].size()) +
                  " values, K is " + std::to_string(k));
    }
  }
  // Every weight row is checked before any job starts: [n * step, n * step + 2K)
  // must lie inside the slice, computed without a wrapping product.
  if (n > 0) {
    const uint64_t len = weight.size();
    const uint64_t last = n - 1;
    if (k > len / 2 || (row_step != 0 && last > (len - 2 * k) / row_step)) {
      base::panic("f32_widen_gemm: " + std::to_string(n) + " weight rows of " + std::to_string(k) +
                  " bf16 at step " + std::to_string(row_step) + " pass a slice of " + std::to_string(len) + " B");
    }
  }
}

// Weight rows [c0, c1) times activation rows [r0, r1), output c written at
// column at + c of out's rows.
void widen_columns(const uint8_t* base_ptr, uint64_t row_step, uint64_t c0, uint64_t c1, uint64_t k,
                   const ActRows& rows, uint64_t r0, uint64_t r1, OutRows out, uint64_t at, bool vec) {
  std::vector<const uint8_t*> wrow(c1 - c0);
  for (uint64_t c = c0; c < c1; ++c) wrow[c - c0] = base_ptr + c * row_step;
  if (vec && r1 - r0 <= kFusedRows) {
    columns_fused(wrow.data(), c1 - c0, k, rows, r0, r1, out, at);
    return;
  }
  std::vector<float>& buf = t_widen_buffer;
  const uint64_t need = std::max<uint64_t>(k, 1) * 2 * kLanes;
  if (buf.size() < need) buf.resize(need);
  if (vec) {
    columns_avx2(wrow.data(), c1 - c0, k, rows, r0, r1, out, at, buf.data());
  } else {
    columns_scalar(wrow.data(), c1 - c0, k, rows, r0, r1, out, at, buf.data());
  }
}

}  // namespace

bool gemm_tile::vector_fma() { return cpu_has_avx2_fma() && !g_vector_off.load(std::memory_order_relaxed); }
void gemm_tile::set_vector_fma(bool on) { g_vector_off.store(!on, std::memory_order_relaxed); }

F32Rows f32_widen_gemm(fan::Fan& fan, std::span<const uint8_t> weight, uint64_t n, uint64_t k, uint64_t row_step,
                       const ActRows& rows, uint64_t parts) {
  KernelCounters::instance().kernel_f32widen_calls.fetch_add(1, std::memory_order_relaxed);
  F32Rows answer;
  const uint64_t m_total = rows.size();
  if (m_total == 0) return answer;
  widen_checks(weight, n, k, row_step, rows);
  answer.reserve(m_total);
  const uint64_t block = f32_widen_row_block(k);
  const uint64_t band = f32_widen_band(n, parts);
  const uint64_t jobs = (n + band - 1) / band;
  const bool vec = gemm_tile::vector_fma();
  const uint8_t* base_ptr = weight.data();
  for (uint64_t r0 = 0; r0 < m_total; r0 += block) {
    const uint64_t r1 = std::min(r0 + block, m_total);
    F32Rows out(r1 - r0, std::vector<float>(n, 0.0f));
    // What every job reads, behind one pointer: a job of a pointer and an
    // index is small enough that making it allocates nothing.
    const struct {
      const uint8_t* base_ptr;
      uint64_t row_step, band, n, k, r0, r1;
      const ActRows& rows;
      F32Rows& out;
      bool vec;
    } pass{base_ptr, row_step, band, n, k, r0, r1, rows, out, vec};
    std::vector<fan::Job> batch;
    batch.reserve(jobs);
    for (uint64_t j = 0; j < jobs; ++j) {
      batch.emplace_back([p = &pass, j] {
        const uint64_t c0 = j * p->band, c1 = std::min(c0 + p->band, p->n);
        widen_columns(p->base_ptr, p->row_step, c0, c1, p->k, p->rows, p->r0, p->r1, p->out, c0, p->vec);
      });
    }
    fan.run(std::move(batch));
    for (auto& row : out) answer.push_back(std::move(row));
  }
  return answer;
}

void f32_widen_gemm_into(std::span<const uint8_t> weight, uint64_t n, uint64_t k, uint64_t row_step,
                         const ActRows& rows, F32Rows& out, uint64_t at) {
  KernelCounters::instance().kernel_f32widen_calls.fetch_add(1, std::memory_order_relaxed);
  const uint64_t m_total = rows.size();
  if (m_total == 0) return;
  widen_checks(weight, n, k, row_step, rows);
  if (out.size() < m_total) base::panic("f32_widen_gemm_into: fewer output rows than activation rows");
  for (uint64_t r = 0; r < m_total; ++r) {
    if (out[r].size() < at || out[r].size() - at < n) base::panic("f32_widen_gemm_into: an output row too short");
  }
  if (n == 0) return;
  const uint64_t block = f32_widen_row_block(k);
  const bool vec = gemm_tile::vector_fma();
  for (uint64_t r0 = 0; r0 < m_total; r0 += block) {
    const uint64_t r1 = std::min(r0 + block, m_total);
    widen_columns(weight.data(), row_step, 0, n, k, rows, r0, r1, OutRows(out).subspan(r0, r1 - r0), at, vec);
  }
}

bool f32_widen_group_sum_serves(uint64_t m) { return m >= 1 && m <= kFusedRows && gemm_tile::vector_fma(); }

F32Rows f32_widen_group_sum(fan::Fan& fan, const std::vector<SummedWeight>& groups, uint64_t n, uint64_t k,
                            const ActRows& rows, uint64_t parts) {
  const uint64_t m = rows.size();
  if (!f32_widen_group_sum_serves(m) || groups.empty()) base::panic("f32_widen_group_sum: rows or groups it does not serve");
  for (uint64_t r = 0; r < m; ++r) {
    if (rows[r].size() / groups.size() < k) {
      base::panic("f32_widen_group_sum: activation row " + std::to_string(r) + " holds " +
                  std::to_string(rows[r].size()) + " values for " + std::to_string(groups.size()) + " groups of " +
                  std::to_string(k));
    }
  }
  for (const SummedWeight& g : groups) {
    const uint64_t len = g.weight.size();
    if (n > 0 && (k > len / 2 || (g.row_step != 0 && n - 1 > (len - 2 * k) / g.row_step))) {
      base::panic("f32_widen_group_sum: " + std::to_string(n) + " weight rows of " + std::to_string(k) +
                  " bf16 at step " + std::to_string(g.row_step) + " pass a slice of " + std::to_string(len) + " B");
    }
  }
  F32Rows out(m, std::vector<float>(n, 0.0f));
  if (n == 0) return out;
  // Each group's activation slices, made once for every job.
  std::vector<ActRows> xs(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    for (uint64_t r = 0; r < m; ++r) xs[g].push_back(rows[r].subspan(g * k, k));
  }
  const uint64_t band = summed_band_rows(n, parts);
  const uint64_t jobs = (n + band - 1) / band;
  // Behind one pointer, as f32_widen_gemm's jobs.
  const struct {
    const std::vector<SummedWeight>& groups;
    const std::vector<ActRows>& xs;
    uint64_t k, m, band, n;
    F32Rows& out;
  } pass{groups, xs, k, m, band, n, out};
  std::vector<fan::Job> batch;
  batch.reserve(jobs);
  for (uint64_t j = 0; j < jobs; ++j) {
    batch.emplace_back([p = &pass, j] {
      const uint64_t c0 = j * p->band, c1 = std::min(c0 + p->band, p->n);
      switch (p->m) {
        case 1: summed_band<1>(p->groups, p->xs, p->k, c0, c1, p->out); break;
        case 2: summed_band<2>(p->groups, p->xs, p->k, c0, c1, p->out); break;
        case 3: summed_band<3>(p->groups, p->xs, p->k, c0, c1, p->out); break;
        default: summed_band<4>(p->groups, p->xs, p->k, c0, c1, p->out); break;
      }
    });
  }
  fan.run(std::move(batch));
  return out;
}

}  // namespace moe_compute::kernels
