// The recurrent bit network: n_hidden binary threshold units updated
// synchronously from an input row and the previous state, read out as the
// output row that agrees best with the final state (ties broken by
// row_tie_key over the state bytes).
//
//   inputs          plain: n_samples rows of ceil(n_in/8) bytes;
//                   sequence: n_samples * seq_len rows, sample s owning rows
//                   s*seq_len .. s*seq_len + seq_len - 1
//   targets         one class byte per sample (fitness)
//   hidden_weights  n_hidden records of ceil(n_in/8) + ceil(n_hidden/8) bytes:
//                   the unit's input weight row, then its recurrent row
//   output_weights  n_out rows of ceil(n_hidden/8) bytes
//
// Unit j fires when 2*(a_in + a_rec) - n_in - n_hidden > 0. Buffers shorter
// than the sizes ask (or seq_len 0 in a sequence variant) give the zero
// answer: n_samples zero bytes, or {0, n_samples}. Sizes whose byte counts
// exceed 64 bits are refused (nullopt: badarg). Pure functions; safe on any
// thread; scratch is allocated once per call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "snn_forward/src/bits.hpp"

namespace snn {

using Counts = std::pair<uint64_t, uint64_t>;

// Answer sizes of the predict variants (n_samples bytes): nullopt for badarg;
// throws "capacity overflow" for n_samples >= 2^63.
std::optional<uint64_t> recurrent_predict_size(uint64_t n_samples, uint64_t n_in, uint64_t n_hidden, uint64_t n_out);
std::optional<uint64_t> recurrent_seq_predict_size(uint64_t n_samples, uint64_t seq_len, uint64_t n_in,
                                                   uint64_t n_hidden, uint64_t n_out);

// recurrent_predict/8: writes every byte of `out` (exactly the size above;
// otherwise, or for refused sizes, throws std::runtime_error).
void recurrent_predict(std::span<const uint8_t> inputs, std::span<const uint8_t> hidden_weights,
                       std::span<const uint8_t> output_weights, uint64_t n_samples, uint64_t n_in, uint64_t n_hidden,
                       uint64_t n_out, uint64_t steps, std::span<uint8_t> out, Form form = active_form());

// recurrent_fitness/9: {samples whose class equals their target byte, n_samples}.
std::optional<Counts> recurrent_fitness(std::span<const uint8_t> inputs, std::span<const uint8_t> targets,
                                        std::span<const uint8_t> hidden_weights,
                                        std::span<const uint8_t> output_weights, uint64_t n_samples, uint64_t n_in,
                                        uint64_t n_hidden, uint64_t n_out, uint64_t steps, Form form = active_form());

// recurrent_seq_predict/9.
void recurrent_seq_predict(std::span<const uint8_t> inputs, std::span<const uint8_t> hidden_weights,
                           std::span<const uint8_t> output_weights, uint64_t n_samples, uint64_t seq_len,
                           uint64_t n_in, uint64_t n_hidden, uint64_t n_out, bool carry_state,
                           std::span<uint8_t> out, Form form = active_form());

// recurrent_seq_fitness/10.
std::optional<Counts> recurrent_seq_fitness(std::span<const uint8_t> inputs, std::span<const uint8_t> targets,
                                            std::span<const uint8_t> hidden_weights,
                                            std::span<const uint8_t> output_weights, uint64_t n_samples,
                                            uint64_t seq_len, uint64_t n_in, uint64_t n_hidden, uint64_t n_out,
                                            bool carry_state, Form form = active_form());

// counts[j] = bit_agreement(x, row j, n) for the rows of ceil(n/8) bytes at
// weights[offset + j*stride]. With Form::avx512 and 512 <= n <= 4607,
// n mod 512 < 8, the blocked form keeps x in registers and streams eight rows
// at a time. Throws std::runtime_error when x, the rows or counts are short.
void agreement_rows(std::span<const uint8_t> x, std::span<const uint8_t> weights, uint64_t offset, uint64_t stride,
                    uint64_t n_rows, uint64_t n, std::span<uint64_t> counts, Form form = active_form());

}  // namespace snn
