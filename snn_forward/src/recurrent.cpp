/*
 * Evaluates a recurrent network of one-bit units and reduces its final state to a class index,
 * which is either written per sample or compared with a target byte. The entry points build a Net,
 * which refuses byte counts that overflow, describe the variant with a Feed, and pass both to
 * predict_all or fitness_all. These check the buffer lengths before an Evaluator walks the data
 * through raw pointers, so that order must hold. The Evaluator computes input agreements once per
 * row, alternates two state buffers while stepping, then scores the output rows. Its counts come
 * from agreement_rows_unchecked, which uses blocked kernels for suitable widths.
 */
#include "snn_forward/src/recurrent.hpp"

#include <algorithm>
#include <vector>

#include "base/src/panic.hpp"
#include "snn_forward/src/hash.hpp"
#include "snn_forward/src/simd.hpp"
#include "snn_forward/src/sizes.hpp"

namespace snn {

using namespace detail;

namespace {

// Eight rows at a time against x held in B 512-bit blocks.
template <int B>
SNN_TARGET_AVX512 uint64_t blocked_groups(const uint8_t* x, const uint8_t* first_row, uint64_t stride,
                                          uint64_t n_rows, uint64_t tail_bits, uint64_t* counts) {
  // Sized for the largest B, 8 blocks of 64 bytes. The aligned loads below need this copy, because
  // x comes with no alignment guarantee.
  alignas(64) uint8_t scratch[512] = {};
  std::copy_n(x, 64 * B, scratch);
  __m512i xb[B];
  #pragma GCC unroll 16
  for (int b = 0; b < B; ++b) xb[b] = _mm512_load_si512(scratch + 64 * b);
  const uint8_t tail_mask = low_bits(tail_bits);
  // Without tail bits x may end exactly at 64 * B, so the byte after the blocks is read just when
  // a tail exists. One byte is enough because blocked_applies admits tails of at most 7 bits.
  const uint8_t x_tail = tail_bits ? x[64 * B] : 0;
  uint64_t j = 0;
  for (; n_rows - j >= 8; j += 8) {
    __m512i acc[8];
    #pragma GCC unroll 16
    for (int k = 0; k < 8; ++k) {
      const uint8_t* row = first_row + (j + static_cast<uint64_t>(k)) * stride;
      acc[k] = xnor_count512(xb[0], load512(row));
      #pragma GCC unroll 16
      for (int b = 1; b < B; ++b) acc[k] = _mm512_add_epi64(acc[k], xnor_count512(xb[b], load512(row + 64 * b)));
    }
    // Writes eight counts at once, which is why the loop needs 8 remaining rows. It overwrites the
    // slots, so the tail counts have to be added after it.
    _mm512_storeu_si512(counts + j, lane_sums8(acc));
    if (tail_bits) {
      #pragma GCC unroll 16
      for (int k = 0; k < 8; ++k) {
        const uint8_t* row = first_row + (j + static_cast<uint64_t>(k)) * stride;
        // The complement is computed on an int, so the cast drops its upper bits. With 3 tail
        // bits, x_tail 101 and a row tail of 001, the xor is 100, the masked complement is 011,
        // and the row gains 2.
        counts[j + static_cast<uint64_t>(k)] += pop64(static_cast<uint8_t>(~(x_tail ^ row[64 * B])) & tail_mask);
      }
    }
  }
  // Index of the first row not counted, a multiple of 8: 16 for 21 rows. The caller finishes from
  // there.
  return j;
}

using GroupFn = uint64_t (*)(const uint8_t*, const uint8_t*, uint64_t, uint64_t, uint64_t, uint64_t*);
// Entry i handles i + 1 full blocks, so the index is n / 512 - 1.
constexpr GroupFn kGroups[8] = {blocked_groups<1>, blocked_groups<2>, blocked_groups<3>, blocked_groups<4>,
                                blocked_groups<5>, blocked_groups<6>, blocked_groups<7>, blocked_groups<8>};

// The range keeps n / 512 between 1 and 8, matching kGroups, and the remainder test keeps the tail
// within one byte. Widening either condition requires changing the kernels too.
bool blocked_applies(uint64_t n_rows, uint64_t n) noexcept {
  return n_rows >= 1 && n >= 512 && n <= 4607 && n % 512 < 8;
}

// Rows are known to lie inside the weights.
void agreement_rows_unchecked(const uint8_t* x, const uint8_t* weights, uint64_t stride, uint64_t n_rows, uint64_t n,
                              uint64_t* counts, Form form) {
  uint64_t j = 0;
  if (form == Form::avx512 && blocked_applies(n_rows, n)) {
    // For n = 1027 this calls blocked_groups<2> with 3 tail bits, taken from byte 128 of each row.
    j = kGroups[n / 512 - 1](x, weights, stride, n_rows, n % 512, counts);
  }
  // Takes the up to 7 rows left by the blocked kernel, or the whole set when that kernel does not
  // apply.
  for (; j < n_rows; ++j) counts[j] = bit_agreement(x, weights + j * stride, n, form);
}

// Sizes of one call, checked against the buffers.
struct Net {
  uint64_t n_samples, seq_len, n_in, n_hidden, n_out;
  // stride is the distance between hidden records, in_row + hid_row. With n_in = 10 and n_hidden =
  // 20 the rows take 2 and 3 bytes, so stride is 5 and hidden_need is 100.
  uint64_t in_row, hid_row, stride;
  uint64_t inputs_need, hidden_need, output_need;
};

// An empty result means that one of the three byte counts does not fit. Once they do fit, the row
// offsets computed from the same factors cannot overflow either, and later code relies on this.
std::optional<Net> net_of(uint64_t n_samples, uint64_t seq_len, uint64_t n_in, uint64_t n_hidden, uint64_t n_out) {
  Net net{n_samples, seq_len, n_in, n_hidden, n_out, row_bytes_of(n_in), row_bytes_of(n_hidden), 0, 0, 0, 0};
  net.stride = net.in_row + net.hid_row;
  const auto inputs = mul_exact({n_samples, seq_len, net.in_row});
  const auto hidden = mul_exact({n_hidden, net.stride});
  const auto output = mul_exact({n_out, net.hid_row});
  if (!inputs || !hidden || !output) return std::nullopt;
  net.inputs_need = *inputs;
  net.hidden_need = *hidden;
  net.output_need = *output;
  return net;
}

// Longer buffers are accepted and their excess is ignored. Passing this check also bounds the
// Evaluator's scratch, since each hidden unit needs at least one byte of hidden_weights.
bool buffers_fit(const Net& net, std::span<const uint8_t> inputs, std::span<const uint8_t> hidden_weights,
                 std::span<const uint8_t> output_weights) noexcept {
  return net.seq_len >= 1 && output_weights.size() >= net.output_need && hidden_weights.size() >= net.hidden_need &&
         inputs.size() >= net.inputs_need;
}

// One call's evaluator: the scratch of two states and two count arrays,
// allocated once and reused for every sample and step.
class Evaluator {
 public:
  Evaluator(const Net& net, const uint8_t* hidden_weights, const uint8_t* output_weights, Form form)
      : net_(net), hw_(hidden_weights), ow_(output_weights), form_(form), cur_(net.hid_row), next_(net.hid_row),
        a_in_(net.n_hidden), a_rec_(net.n_hidden) {}

  // The class of one sample fed `rows` consecutive input rows, each for
  // `updates_per_row` updates; without carry_state each row starts from the
  // zero state.
  uint64_t run(const uint8_t* first_row, uint64_t rows, uint64_t updates_per_row, bool carry_state) {
    // The Evaluator is reused between samples, so the previous sample's state has to be cleared
    // here even when carry_state is set.
    std::fill(cur_.begin(), cur_.end(), 0);
    for (uint64_t t = 0; t < rows; ++t) {
      if (!carry_state) std::fill(cur_.begin(), cur_.end(), 0);
      // With zero updates the state stays zero, and the readout classifies that zero state.
      if (updates_per_row == 0) continue;
      // The input row stays the same over its updates, and so does its
      // agreement with every unit's input weights.
      agreement_rows_unchecked(first_row + t * net_.in_row, hw_, net_.stride, net_.n_hidden, net_.n_in, a_in_.data(),
                               form_);
      for (uint64_t u = 0; u < updates_per_row; ++u) {
        step();
        // After the swap cur_ holds the newest state, which both the next step and readout read.
        std::swap(cur_, next_);
      }
    }
    return readout();
  }

 private:
  // One synchronous update from cur_ into next_, with a_in_ holding the
  // current input row's agreements.
  void step() {
    // Firing units are ORed in, and after a swap this buffer still holds an older state, so stale
    // bits would survive without the clear.
    std::fill(next_.begin(), next_.end(), 0);
    // Reads cur_ while the results go to next_, so no unit sees another unit's new value within
    // the same update. The offset in_row skips each record's input weights.
    agreement_rows_unchecked(cur_.data(), hw_ + net_.in_row, net_.stride, net_.n_hidden, net_.n_hidden,
                             a_rec_.data(), form_);
    // Compared bits number n_in + n_hidden; a unit fires above half of them.
    const unsigned __int128 compared = static_cast<unsigned __int128>(net_.n_in) + net_.n_hidden;
    // The comparison is strict, so an exact half does not fire: of 30 compared bits, 15 agreements
    // leave the unit off and 16 turn it on. The 128-bit type keeps the sum and its doubling from
    // wrapping. Unit 11 lands in byte 1, bit 3.
    for (uint64_t j = 0; j < net_.n_hidden; ++j) {
      const unsigned __int128 agree = static_cast<unsigned __int128>(a_in_[j]) + a_rec_[j];
      if (2 * agree > compared) next_[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
    }
  }

  uint64_t readout() const {
    RowPicker pick(cur_.data(), cur_.size());
    for (uint64_t k = 0; k < net_.n_out; ++k) {
      const uint64_t a = bit_agreement(cur_.data(), ow_ + k * net_.hid_row, net_.n_hidden, form_);
      // The subtraction may wrap as unsigned, and the cast then yields the negative score: 7
      // agreements among 20 units give 14 - 20 = -6.
      pick.offer(k, static_cast<int64_t>(2 * a - net_.n_hidden));
    }
    return pick.pick();
  }

  const Net net_;
  // Borrowed pointers: the weight buffers must outlive the Evaluator.
  const uint8_t* hw_;
  const uint8_t* ow_;
  Form form_;
  std::vector<uint8_t> cur_, next_;
  // a_in_ is filled by run before step reads it; a_rec_ is recomputed in each step.
  std::vector<uint64_t> a_in_, a_rec_;
};

// rows must equal the Net's seq_len, because inputs_need was computed from seq_len while the
// sample offsets use rows.
struct Feed {
  uint64_t rows;             // input rows per sample
  uint64_t updates_per_row;  // steps for the plain variants, 1 for sequences
  bool carry_state;
};

void predict_all(const Net& net, const Feed& feed, std::span<const uint8_t> inputs,
                 std::span<const uint8_t> hidden_weights, std::span<const uint8_t> output_weights,
                 std::span<uint8_t> out, Form form) {
  if (out.size() != net.n_samples) base::panic("recurrent predict: output of the wrong size");
  // Zeroing precedes the length check, so short buffers leave the zero answer in out.
  std::fill(out.begin(), out.end(), 0);
  if (!buffers_fit(net, inputs, hidden_weights, output_weights)) return;
  Evaluator eval(net, hidden_weights.data(), output_weights.data(), form);
  for (uint64_t s = 0; s < net.n_samples; ++s) {
    const uint8_t* first = inputs.data() + s * feed.rows * net.in_row;
    // Keeps the low 8 bits of the class: row 300 is stored as 44.
    out[s] = static_cast<uint8_t>(eval.run(first, feed.rows, feed.updates_per_row, feed.carry_state));
  }
}

Counts fitness_all(const Net& net, const Feed& feed, std::span<const uint8_t> inputs,
                   std::span<const uint8_t> targets, std::span<const uint8_t> hidden_weights,
                   std::span<const uint8_t> output_weights, Form form) {
  if (targets.size() < net.n_samples || !buffers_fit(net, inputs, hidden_weights, output_weights)) {
    return {0, net.n_samples};
  }
  Evaluator eval(net, hidden_weights.data(), output_weights.data(), form);
  uint64_t correct = 0;
  for (uint64_t s = 0; s < net.n_samples; ++s) {
    const uint8_t* first = inputs.data() + s * feed.rows * net.in_row;
    // The class is compared at full width, so one of 256 or more matches no target byte.
    correct += eval.run(first, feed.rows, feed.updates_per_row, feed.carry_state) == targets[s];
  }
  return {correct, net.n_samples};
}

// The predict calls return nothing, so refused sizes become a panic here, whereas the fitness
// calls return nullopt.
Net accepted(std::optional<Net> net) {
  if (!net) base::panic("recurrent: sizes refused by the size check");
  return *net;
}

}  // namespace

void agreement_rows(std::span<const uint8_t> x, std::span<const uint8_t> weights, uint64_t offset, uint64_t stride,
                    uint64_t n_rows, uint64_t n, std::span<uint64_t> counts, Form form) {
  // Must come first: n_rows - 1 below would wrap for zero rows.
  if (n_rows == 0) return;
  const uint64_t row = row_bytes_of(n);
  const auto last_start = mul_exact({n_rows - 1, stride});
  // Each subtraction is guarded by the comparison before it, so the order matters. The last row
  // needs just its own bytes, not a full stride: 20 rows of 3 bytes at stride 5 start last at 95,
  // and with offset 2 they exactly fit 100 bytes.
  const bool fits = last_start && offset <= weights.size() && *last_start <= weights.size() - offset &&
                    row <= weights.size() - offset - *last_start;
  if (!fits || x.size() < row || counts.size() < n_rows) base::panic("agreement_rows: short buffer");
  agreement_rows_unchecked(x.data(), weights.data() + offset, stride, n_rows, n, counts.data(), form);
}

std::optional<uint64_t> recurrent_predict_size(uint64_t n_samples, uint64_t n_in, uint64_t n_hidden, uint64_t n_out) {
  if (!net_of(n_samples, 1, n_in, n_hidden, n_out)) return std::nullopt;
  return answer_bytes(n_samples);
}

std::optional<uint64_t> recurrent_seq_predict_size(uint64_t n_samples, uint64_t seq_len, uint64_t n_in,
                                                   uint64_t n_hidden, uint64_t n_out) {
  if (!net_of(n_samples, seq_len, n_in, n_hidden, n_out)) return std::nullopt;
  return answer_bytes(n_samples);
}

void recurrent_predict(std::span<const uint8_t> inputs, std::span<const uint8_t> hidden_weights,
                       std::span<const uint8_t> output_weights, uint64_t n_samples, uint64_t n_in, uint64_t n_hidden,
                       uint64_t n_out, uint64_t steps, std::span<uint8_t> out, Form form) {
  const Net net = accepted(net_of(n_samples, 1, n_in, n_hidden, n_out));
  // One input row per sample is held for steps updates. The carry flag has no effect with a single
  // row, since run has already cleared the state.
  predict_all(net, {1, steps, true}, inputs, hidden_weights, output_weights, out, form);
}

std::optional<Counts> recurrent_fitness(std::span<const uint8_t> inputs, std::span<const uint8_t> targets,
                                        std::span<const uint8_t> hidden_weights,
                                        std::span<const uint8_t> output_weights, uint64_t n_samples, uint64_t n_in,
                                        uint64_t n_hidden, uint64_t n_out, uint64_t steps, Form form) {
  const auto net = net_of(n_samples, 1, n_in, n_hidden, n_out);
  if (!net) return std::nullopt;
  return fitness_all(*net, {1, steps, true}, inputs, targets, hidden_weights, output_weights, form);
}

void recurrent_seq_predict(std::span<const uint8_t> inputs, std::span<const uint8_t> hidden_weights,
                           std::span<const uint8_t> output_weights, uint64_t n_samples, uint64_t seq_len,
                           uint64_t n_in, uint64_t n_hidden, uint64_t n_out, bool carry_state,
                           std::span<uint8_t> out, Form form) {
  const Net net = accepted(net_of(n_samples, seq_len, n_in, n_hidden, n_out));
  // One update per row. Without carry_state the answer depends on the last row alone, because each
  // row starts again from zero.
  predict_all(net, {seq_len, 1, carry_state}, inputs, hidden_weights, output_weights, out, form);
}

std::optional<Counts> recurrent_seq_fitness(std::span<const uint8_t> inputs, std::span<const uint8_t> targets,
                                            std::span<const uint8_t> hidden_weights,
                                            std::span<const uint8_t> output_weights, uint64_t n_samples,
                                            uint64_t seq_len, uint64_t n_in, uint64_t n_hidden, uint64_t n_out,
                                            bool carry_state, Form form) {
  const auto net = net_of(n_samples, seq_len, n_in, n_hidden, n_out);
  if (!net) return std::nullopt;
  return fitness_all(*net, {seq_len, 1, carry_state}, inputs, targets, hidden_weights, output_weights, form);
}

}  // namespace snn
