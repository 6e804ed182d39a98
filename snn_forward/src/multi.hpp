// One input scored against every row of a weight matrix under one mask.
//
// Row r is weights[r*|x|, (r+1)*|x|); there are |weights| div |x| rows. The
// score of row r is 2*A_r - M over the first n = min(|x|, |mask|) bytes, with
// A_r the set bits of mask & ~(x ^ row r) and M the set bits of the mask.
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "snn_forward/src/bits.hpp"

namespace snn {

// multi_forward/3: one score per row in row order; empty when x is empty or
// the weights are shorter than x. The answer is at most |weights| / |x|
// entries, so its size is bounded by the caller's own binaries.
std::vector<int64_t> multi_forward(std::span<const uint8_t> x, std::span<const uint8_t> weights,
                                   std::span<const uint8_t> mask, Form form = active_form());

namespace avx512 {
// The AVX-512 kernel: rows in groups of four, each 64-byte chunk of x and of
// the mask loaded once per group. REQUIRES: every one of `rows` rows of
// `stride` bytes lies inside `weights`, and the mask holds `stride` bytes.
std::vector<int64_t> multi_forward_rows(const uint8_t* x, const uint8_t* weights, const uint8_t* mask, uint64_t rows,
                                        uint64_t stride);
}  // namespace avx512

}  // namespace snn
