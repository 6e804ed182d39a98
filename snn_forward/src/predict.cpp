/*
 * Chooses for each sample the row with the highest masked score and writes its index as one byte.
 * forward_predict checks that all buffers are complete before entering the AVX-512 core; otherwise
 * it scores clamped pieces one pair at a time. Rows of 64 bytes get a tiled path in which many
 * samples share each row load. Every path offers rows to a fresh RowPicker per sample in rising
 * order from 0, which its tie rule relies on.
 */
#include "snn_forward/src/predict.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/src/panic.hpp"
#include "snn_forward/src/hash.hpp"
#include "snn_forward/src/simd.hpp"
#include "snn_forward/src/sizes.hpp"

namespace snn {

using namespace detail;

namespace {

// Item `index` of width `width` in `buf`, clamped to the buffer's end.
std::span<const uint8_t> clamped_item(std::span<const uint8_t> buf, uint64_t index, uint64_t width) noexcept {
  // An item with no computable start, or one starting at or past the end, is empty. In a buffer of
  // 100 bytes with width 64, item 1 is cut to 36 bytes.
  const auto start = mul_exact({index, width});
  if (!start || *start >= buf.size()) return {};
  return buf.subspan(*start, std::min<uint64_t>(width, buf.size() - *start));
}

}  // namespace

uint64_t forward_predict_size(uint64_t n_samples, uint64_t n_rows) {
  // A score table of n_rows signed 64-bit entries would pass the signed
  // 64-bit byte range.
  if (n_rows >= (uint64_t{1} << 60)) base::panic("capacity overflow");
  return answer_bytes(n_samples);
}

namespace avx512 {

namespace {

// The alignment is required by the aligned loads of the rows; the caller's weights may lie at any
// address, so they are copied into these blocks first.
struct alignas(64) Block {
  uint8_t b[64];
};

// A tile of T samples (16 or 8) against every row: each row is loaded once
// and combined with all T samples; counts[r * 16 + t] receives the hits.
template <int T>
SNN_TARGET_AVX512 void tile_counts(const uint8_t* samples, const Block* rows, uint64_t n_rows, __m512i mask,
                                   uint64_t* counts) {
  __m512i s[T];
  #pragma GCC unroll 16
  for (int t = 0; t < T; ++t) s[t] = load512(samples + 64 * t);
  for (uint64_t r = 0; r < n_rows; ++r) {
    const __m512i w = _mm512_load_si512(rows[r].b);
    #pragma GCC unroll 16
    for (int g = 0; g < T; g += 8) {
      __m512i c[8];
      #pragma GCC unroll 16
      for (int t = 0; t < 8; ++t) c[t] = masked_count512(mask, s[g + t], w);
      // The eight vectors are reduced to eight totals, one per sample, stored side by side. Rows
      // stay 16 entries apart even for T = 8, where the upper half of each row is left untouched
      // and must not be read.
      _mm512_storeu_si512(counts + r * 16 + g, lane_sums8(c));
    }
  }
}

SNN_TARGET_AVX512 void predict_rows64(const uint8_t* inputs, const uint8_t* weights, const uint8_t* mask_bytes,
                                      uint64_t n_samples, uint64_t n_rows, int64_t m, std::span<uint8_t> out) {
  const __m512i mask = load512(mask_bytes);
  std::vector<Block> rows(n_rows);
  std::memcpy(rows.data(), weights, n_rows * 64);
  // Only the tiles of 8 or 16 samples fill the counts table.
  std::vector<uint64_t> counts(n_samples >= 8 ? n_rows * 16 : 0);
  uint64_t i = 0;
  // The lambda captures i by reference, so it must run after tile_counts has filled the table and
  // before i moves on.
  auto pick_tile = [&](int t_count) {
    for (int t = 0; t < t_count; ++t) {
      const uint8_t* sample = inputs + (i + static_cast<uint64_t>(t)) * 64;
      RowPicker pick(sample, 64);
      for (uint64_t r = 0; r < n_rows; ++r) pick.offer(r, 2 * static_cast<int64_t>(counts[r * 16 + t]) - m);
      // One byte holds the answer, so the low eight bits of the row index are kept: row 300 is
      // written as 44.
      out[i + static_cast<uint64_t>(t)] = static_cast<uint8_t>(pick.pick());
    }
  };
  // i never passes n_samples, so the unsigned difference cannot wrap. With 29 samples, one tile of
  // 16 and one of 8 run, and 5 samples go through the single loop.
  for (; n_samples - i >= 16; i += 16) {
    tile_counts<16>(inputs + i * 64, rows.data(), n_rows, mask, counts.data());
    pick_tile(16);
  }
  if (n_samples - i >= 8) {
    tile_counts<8>(inputs + i * 64, rows.data(), n_rows, mask, counts.data());
    pick_tile(8);
    i += 8;
  }
  for (; i < n_samples; ++i) {
    const uint8_t* sample = inputs + i * 64;
    const __m512i s = load512(sample);
    RowPicker pick(sample, 64);
    uint64_t r = 0;
    // Two rows are counted per step but still offered in index order; an odd last row is handled
    // after the loop.
    for (; r + 2 <= n_rows; r += 2) {
      const uint64_t a0 = lane_sum(masked_count512(mask, s, _mm512_load_si512(rows[r].b)));
      const uint64_t a1 = lane_sum(masked_count512(mask, s, _mm512_load_si512(rows[r + 1].b)));
      pick.offer(r, 2 * static_cast<int64_t>(a0) - m);
      pick.offer(r + 1, 2 * static_cast<int64_t>(a1) - m);
    }
    if (r < n_rows) pick.offer(r, 2 * static_cast<int64_t>(lane_sum(masked_count512(mask, s, _mm512_load_si512(rows[r].b)))) - m);
    out[i] = static_cast<uint8_t>(pick.pick());
  }
}

}  // namespace

void forward_predict_core(const uint8_t* inputs, const uint8_t* weights, const uint8_t* mask, uint64_t n_samples,
                          uint64_t n_rows, uint64_t row_bytes, std::span<uint8_t> out) {
  // Every row here is complete, so one mask total serves all scores.
  const int64_t m = static_cast<int64_t>(avx512::popcount_bytes(mask, row_bytes));
  std::fill(out.begin(), out.end(), 0);
  // A 64-byte row fills exactly one vector, which is what the tiled path is built on; other widths
  // go row by row through masked_hits.
  if (row_bytes == 64) {
    predict_rows64(inputs, weights, mask, n_samples, n_rows, m, out);
    return;
  }
  for (uint64_t i = 0; i < n_samples; ++i) {
    const uint8_t* sample = inputs + i * row_bytes;
    RowPicker pick(sample, row_bytes);
    for (uint64_t r = 0; r < n_rows; ++r) {
      pick.offer(r, 2 * static_cast<int64_t>(avx512::masked_hits(sample, weights + r * row_bytes, mask, row_bytes)) - m);
    }
    out[i] = static_cast<uint8_t>(pick.pick());
  }
}

}  // namespace avx512

void forward_predict(std::span<const uint8_t> inputs, std::span<const uint8_t> weights, std::span<const uint8_t> mask,
                     uint64_t n_samples, uint64_t n_rows, uint64_t row_bytes, std::span<uint8_t> out, Form form) {
  if (out.size() != forward_predict_size(n_samples, n_rows)) {
    base::panic("forward_predict: output of the wrong size");
  }
  const auto in_need = mul_exact({n_samples, row_bytes});
  const auto w_need = mul_exact({n_rows, row_bytes});
  // The core does no bounds checks of its own, so each buffer must cover its full product first.
  // If any condition fails, the loop below runs instead, still with the requested form.
  if (form == Form::avx512 && n_rows > 0 && row_bytes > 0 && mask.size() >= row_bytes && in_need &&
      inputs.size() >= *in_need && w_need && weights.size() >= *w_need) {
    avx512::forward_predict_core(inputs.data(), weights.data(), mask.data(), n_samples, n_rows, row_bytes, out);
    return;
  }
  std::fill(out.begin(), out.end(), 0);
  // With no rows there is nothing to pick, and the zeros just written are the answer.
  if (n_rows == 0) return;
  for (uint64_t i = 0; i < n_samples; ++i) {
    const auto sample = clamped_item(inputs, i, row_bytes);
    RowPicker pick(sample.data(), sample.size());
    for (uint64_t r = 0; r < n_rows; ++r) {
      const auto row = clamped_item(weights, r, row_bytes);
      // The length can differ from row to row when the weights end early, so the mask total is
      // recounted inside masked_agreement for each pair. An empty sample scores 0 everywhere, and
      // the tie rule decides.
      const size_t n = std::min({sample.size(), row.size(), mask.size()});
      pick.offer(r, masked_agreement(sample.data(), row.data(), mask.data(), n, form));
    }
    out[i] = static_cast<uint8_t>(pick.pick());
  }
}

}  // namespace snn
