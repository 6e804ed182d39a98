// The f32-widen kernel: f32 activation rows times a bf16 weight matrix, every
// output one sequential fused dot product in index order, and the process-wide
// kernel counters the timing report reads.
//
// The fused multiply-add is picked once at run time: the vector form where the
// CPU has AVX2 and FMA, else std::fma. Both round once per step, so the
// answer is the same bits on every machine and for every split of the work.
// Thread-safety: the kernel is reentrant; the counters are relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "moe_compute/src/kernels/fan.hpp"

namespace moe_compute::kernels {

using F32Rows = std::vector<std::vector<float>>;
using ActRows = std::vector<std::span<const float>>;

// Added to on every call, never reset.
struct KernelCounters {
  std::atomic<uint64_t> kernel_tile_calls{0};
  std::atomic<uint64_t> kernel_f32widen_calls{0};
  std::atomic<uint64_t> mx_stage_simd_calls{0};
  std::atomic<uint64_t> mx_stage_scalar_calls{0};
  std::atomic<uint64_t> mx_tile_calls{0};
  std::atomic<uint64_t> fused_fans{0};
  std::atomic<uint64_t> fused_matrices{0};

  static KernelCounters& instance();
  // (report name, value) in report order, with the fixed tile entry last.
  std::vector<std::pair<std::string, uint64_t>> report() const;
};

namespace gemm_tile {
// Whether the AVX-512 tile kernel may run: always false in this library,
// which has none; the products pass on to the f32-widen kernel.
bool available();
// Whether the vector FMA form runs (the CPU has AVX2 and FMA, unless turned
// off). Turning it off leaves std::fma; both give the same bits, which the
// tests check by running both.
bool vector_fma();
void set_vector_fma(bool on);
}  // namespace gemm_tile

// Rows of activations per block so that a block's f32 inputs fit in 256 KiB.
uint64_t f32_widen_row_block(uint64_t k);

// Output columns per job of a product of N columns in `parts` parts: whole
// blocks of columns, a few pieces a part for balance (at most eight, and at
// least one band a part once N is 32 a part or more).
uint64_t f32_widen_band(uint64_t n, uint64_t parts);

// M rows of N values; weight row n starts at byte n * row_step of `weight`
// and holds K little-endian bf16 values. Every activation row must hold at
// least K values and every weight row must lie inside `weight` (panics
// otherwise). parts 0 counts as 1.
F32Rows f32_widen_gemm(fan::Fan& fan, std::span<const uint8_t> weight, uint64_t n, uint64_t k, uint64_t row_step,
                       const ActRows& rows, uint64_t parts);

// The product f32_widen_gemm answers with parts 1, on the calling thread,
// written into columns [at, at + N) of out's first M rows instead of rows of
// its own: the same values, counted and checked alike (panics also when out
// is too small). For a band of a larger product that owns those columns.
void f32_widen_gemm_into(std::span<const uint8_t> weight, uint64_t n, uint64_t k, uint64_t row_step,
                         const ActRows& rows, F32Rows& out, uint64_t at);

// One weight of a summed product: N rows of K bf16, row n at byte
// n * row_step of `weight`.
struct SummedWeight {
  std::span<const uint8_t> weight;
  uint64_t row_step = 0;
};

// Whether f32_widen_group_sum serves M activation rows: the vector form with
// few rows, where every product of a band keeps its widened blocks in
// registers.
bool f32_widen_group_sum_serves(uint64_t m);

// Row r, value i: the dot product of weight row i of groups[0] with
// activation values [0, K) of row r, then, group by group in order, the dot
// product of groups[g]'s row i with values [g K, g K + K) added: the bits of
// each group's own product summed in group order, as one band map over the
// output rows, so the groups' narrow rows do not each pay a job of their
// own. REQUIRES: f32_widen_group_sum_serves(M), at least one group, every
// activation row at least groups x K values, every weight row inside its
// slice (the caller checks; panics otherwise).
F32Rows f32_widen_group_sum(fan::Fan& fan, const std::vector<SummedWeight>& groups, uint64_t n, uint64_t k,
                            const ActRows& rows, uint64_t parts);

// count copies of row (the last one is the row itself); 0 answers none.
F32Rows f32_rows_repeat(std::vector<float> row, uint64_t count);

}  // namespace moe_compute::kernels
