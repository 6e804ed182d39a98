// Nearest-row prediction: each sample takes the index of the weight row with
// the best masked agreement score, ties broken by row_tie_key over the
// sample's bytes.
//
// Sample i is inputs[i*row_bytes, (i+1)*row_bytes) and row r is
// weights[r*row_bytes, (r+1)*row_bytes), both clamped to their buffer (a
// position beyond 2^64 - 1 lies beyond every buffer), so short buffers give
// short or empty samples and rows. Score: 2*A - M over the first
// n = min(|sample|, |row|, |mask|) bytes. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <span>

#include "snn_forward/src/bits.hpp"

namespace snn {

// Answer size of forward_predict/6: n_samples bytes. Throws "capacity
// overflow" for n_samples >= 2^63 or n_rows >= 2^60.
uint64_t forward_predict_size(uint64_t n_samples, uint64_t n_rows);

// forward_predict/6: byte i of `out` (exactly forward_predict_size bytes,
// otherwise throws std::runtime_error) is the chosen row of sample i mod 256.
// Takes the AVX-512 kernel when `form` is avx512 and every sample and row is
// whole (and row_bytes > 0, n_rows > 0, |mask| >= row_bytes); the portable
// path otherwise. Both write the same bytes.
void forward_predict(std::span<const uint8_t> inputs, std::span<const uint8_t> weights, std::span<const uint8_t> mask,
                     uint64_t n_samples, uint64_t n_rows, uint64_t row_bytes, std::span<uint8_t> out,
                     Form form = active_form());

namespace avx512 {
// The AVX-512 kernel. REQUIRES: the conditions above; out.size() == n_samples.
// Rows of 64 bytes run in tiles of 16, then 8, then single samples.
void forward_predict_core(const uint8_t* inputs, const uint8_t* weights, const uint8_t* mask, uint64_t n_samples,
                          uint64_t n_rows, uint64_t row_bytes, std::span<uint8_t> out);
}  // namespace avx512

}  // namespace snn
