/*
 * Runs the network one sample at a time and either stores the output rows or scores them against
 * targets. Both entry points take their sizes from whole_io_shape, so no offset is computed before
 * the products are known to fit, then check the buffers, and then let run_samples pass each sample
 * through the two layers and hand the row to a callback. When no unit can fire the layers are
 * skipped, since the answer is all zeros. The layers only set bits in rows they have just cleared.
 */
#include "snn_forward/src/whole_io.hpp"

#include <algorithm>
#include <vector>

#include "base/src/panic.hpp"
#include "snn_forward/src/simd.hpp"
#include "snn_forward/src/sizes.hpp"

namespace snn {

using namespace detail;

namespace {

// Four W1 rows per step against one input row, so each 64-byte chunk of the
// input is loaded once for four rows.
SNN_TARGET_AVX512 void hidden_layer_avx512(const uint8_t* x, const uint8_t* w1, uint64_t n_in, uint64_t n_hidden,
                                           uint8_t* h) noexcept {
  const uint64_t in_row = row_bytes_of(n_in);
  const uint64_t m = n_in / 8;
  const uint64_t r = n_in % 8;
  // For n_in = 1100, m = 137, r = 4 and whole = 128: the vector loop covers bytes 0 to 127, and
  // the tail covers bytes 128 to 136 plus the low 4 bits of byte 137. No load reaches past the
  // row.
  const uint64_t whole = m - m % 64;
  uint64_t i = 0;
  for (; i + 4 <= n_hidden; i += 4) {
    const uint8_t* rows[4] = {w1 + i * in_row, w1 + (i + 1) * in_row, w1 + (i + 2) * in_row, w1 + (i + 3) * in_row};
    __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    for (uint64_t c = 0; c < whole; c += 64) {
      const __m512i xv = load512(x + c);
      #pragma GCC unroll 16
      for (int k = 0; k < 4; ++k) acc[k] = _mm512_add_epi64(acc[k], xnor_count512(xv, load512(rows[k] + c)));
    }
    #pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
      const uint64_t a = lane_sum(acc[k]) + tail_agreement(x, rows[k], whole, m, r);
      // Doubling avoids a rounded half: with n_in = 8, 4 agreeing bits give 8 > 8 and do not fire,
      // 5 do. The bit is OR-ed in, so `h` must be zero on entry.
      if (2 * a > n_in) h[(i + k) / 8] |= static_cast<uint8_t>(1u << ((i + k) % 8));
    }
  }
  // The up to three rows left over when n_hidden is not a multiple of 4.
  for (; i < n_hidden; ++i) {
    if (2 * avx512::bit_agreement(x, w1 + i * in_row, n_in) > n_in) h[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
}

// Set bits of a AND b over n bytes.
uint64_t and_count(const uint8_t* a, const uint8_t* b, uint64_t n) noexcept {
  uint64_t c = 0;
  uint64_t i = 0;
  // Whole words first, then single bytes, so rows of any length are read only up to n.
  for (; i + 8 <= n; i += 8) c += pop64(load64(a + i) & load64(b + i));
  for (; i < n; ++i) c += pop64(a[i] & b[i]);
  return c;
}

}  // namespace

void whole_io_hidden_layer(const uint8_t* x, const uint8_t* w1, uint64_t n_in, uint64_t n_hidden, uint8_t* h,
                           Form form) noexcept {
  // Both forms below only OR bits in. Clearing the whole row removes the last sample's bits and
  // keeps the padding bits 0, which the output layer needs for its count of firing units.
  std::fill_n(h, row_bytes_of(n_hidden), 0);
  if (form == Form::avx512) {
    hidden_layer_avx512(x, w1, n_in, n_hidden, h);
    return;
  }
  const uint64_t in_row = row_bytes_of(n_in);
  for (uint64_t i = 0; i < n_hidden; ++i) {
    if (2 * portable::bit_agreement(x, w1 + i * in_row, n_in) > n_in) h[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
}

void whole_io_output_layer(const uint8_t* h, const uint8_t* w2, uint64_t n_hidden, uint64_t n_out,
                           uint8_t* o) noexcept {
  const uint64_t hid_row = row_bytes_of(n_hidden);
  std::fill_n(o, row_bytes_of(n_out), 0);
  // h has no padding bits set, so AND with h reads only the firing units'
  // weights.
  const uint64_t firing = portable::popcount_bytes(h, hid_row);
  // With nothing firing the test below would be 0 > 0 for every unit, so the cleared row is
  // already the answer.
  if (firing == 0) return;
  for (uint64_t j = 0; j < n_out; ++j) {
    // The threshold is over the firing units, not n_hidden: with 4 firing, 3 must have a 1 in the
    // row, as 2 gives 4 > 4.
    if (2 * and_count(h, w2 + j * hid_row, hid_row) > firing) o[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
  }
}

std::optional<WholeIoShape> whole_io_shape(uint64_t n_samples, uint64_t n_in, uint64_t n_hidden,
                                           uint64_t n_out) noexcept {
  WholeIoShape s{};
  s.n_samples = n_samples;
  s.n_in = n_in;
  s.n_hidden = n_hidden;
  s.n_out = n_out;
  s.in_row = row_bytes_of(n_in);
  s.hid_row = row_bytes_of(n_hidden);
  s.out_row = row_bytes_of(n_out);
  const auto inputs = mul_exact({n_samples, s.in_row});
  const auto w1 = mul_exact({n_hidden, s.in_row});
  const auto w2 = mul_exact({n_out, s.hid_row});
  const auto out = mul_exact({n_samples, s.out_row});
  // Checked apart from the byte counts because it can overflow alone: 2^60 samples of 16 outputs
  // take 2^61 bytes but 2^64 bits.
  const auto total = mul_exact({n_samples, n_out});
  if (!inputs || !w1 || !w2 || !out || !total) return std::nullopt;
  s.inputs_bytes = *inputs;
  s.w1_bytes = *w1;
  s.w2_bytes = *w2;
  s.out_bytes = *out;
  s.total_bits = *total;
  return s;
}

std::optional<uint64_t> whole_io_forward_size(uint64_t n_samples, uint64_t n_in, uint64_t n_hidden, uint64_t n_out) {
  const auto s = whole_io_shape(n_samples, n_in, n_hidden, n_out);
  if (!s) return std::nullopt;
  return answer_bytes(s->out_bytes);
}

namespace {

bool network_complete(const WholeIoShape& s, std::span<const uint8_t> inputs, std::span<const uint8_t> w1,
                      std::span<const uint8_t> w2) noexcept {
  return inputs.size() >= s.inputs_bytes && w1.size() >= s.w1_bytes && w2.size() >= s.w2_bytes;
}

// Runs the network sample by sample, handing each output row to `emit`.
// Only called when every network buffer is complete and some hidden unit can
// fire (n_in > 0 and n_hidden > 0); otherwise every output row is zero.
template <typename Emit>
void run_samples(const WholeIoShape& s, const uint8_t* inputs, const uint8_t* w1, const uint8_t* w2, Form form,
                 Emit&& emit) {
  // Both rows are reused for each sample, so the pointer given to `emit` holds that sample's row
  // only until the next one runs.
  std::vector<uint8_t> h(s.hid_row);
  std::vector<uint8_t> o(s.out_row);
  for (uint64_t k = 0; k < s.n_samples; ++k) {
    whole_io_hidden_layer(inputs + k * s.in_row, w1, s.n_in, s.n_hidden, h.data(), form);
    whole_io_output_layer(h.data(), w2, s.n_hidden, s.n_out, o.data());
    emit(k, o.data());
  }
}

// Without inputs a hidden unit would need 0 > 0. The out_row test also skips running samples that
// have no output to write.
bool can_fire(const WholeIoShape& s) noexcept { return s.n_in > 0 && s.n_hidden > 0 && s.out_row > 0; }

}  // namespace

void whole_io_net_forward(std::span<const uint8_t> inputs, std::span<const uint8_t> w1, std::span<const uint8_t> w2,
                          uint64_t n_samples, uint64_t n_in, uint64_t n_hidden, uint64_t n_out, std::span<uint8_t> out,
                          Form form) {
  const auto s = whole_io_shape(n_samples, n_in, n_hidden, n_out);
  if (!s || out.size() != s->out_bytes) base::panic("whole_io_net_forward: output of the wrong size");
  // Cleared before the early return, which leaves this all-zero row set as the answer for short
  // buffers.
  std::fill(out.begin(), out.end(), 0);
  if (!network_complete(*s, inputs, w1, w2) || !can_fire(*s)) return;
  run_samples(*s, inputs.data(), w1.data(), w2.data(), form,
              [&](uint64_t k, const uint8_t* o) { std::copy_n(o, s->out_row, out.data() + k * s->out_row); });
}

std::optional<std::pair<uint64_t, uint64_t>> whole_io_fitness(std::span<const uint8_t> inputs,
                                                              std::span<const uint8_t> targets,
                                                              std::span<const uint8_t> w1, std::span<const uint8_t> w2,
                                                              uint64_t n_samples, uint64_t n_in, uint64_t n_hidden,
                                                              uint64_t n_out, Form form) {
  const auto s = whole_io_shape(n_samples, n_in, n_hidden, n_out);
  if (!s) return std::nullopt;
  // Short targets score 0 of the full total, whatever the network buffers hold.
  if (targets.size() < s->out_bytes) return std::pair<uint64_t, uint64_t>{0, s->total_bits};
  uint64_t agreeing = 0;
  if (network_complete(*s, inputs, w1, w2) && can_fire(*s)) {
    run_samples(*s, inputs.data(), w1.data(), w2.data(), form, [&](uint64_t k, const uint8_t* o) {
      agreeing += bit_agreement(o, targets.data() + k * s->out_row, s->n_out, form);
    });
  } else {
    // An all-zero output agrees with the target bits that are 0.
    const std::vector<uint8_t> zero(s->out_row);
    // With n_out = 3 and target bits 1, 0, 0 a sample adds 2. The out_row test keeps a huge sample
    // count with no outputs from looping over nothing; otherwise the targets' length, checked
    // above, bounds the loop.
    for (uint64_t k = 0; k < s->n_samples && s->out_row > 0; ++k) {
      agreeing += bit_agreement(zero.data(), targets.data() + k * s->out_row, s->n_out, form);
    }
  }
  return std::pair<uint64_t, uint64_t>{agreeing, s->total_bits};
}

}  // namespace snn
