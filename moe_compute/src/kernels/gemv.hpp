// The matrix-vector products of the Gemma cell path: the band jobs for each
// storage form of a matrix's rows (f32, bf16, Q6_K and Q4_0 blocks, bf16 and
// f32 cell rows, and the stacked rows of several experts), the dispatch that
// picks one and cuts the rows into bands on the Fan, and the grouped product
// that multiplies every expert of a stage in one batch.
//
// Every output value is one fused multiply-add chain over the row in index
// order from 0, computed by exactly one job, so the result never depends on
// the Fan width or the band cut. The vector form runs eight rows side by
// side, one chain per lane, and gives the same bits as the scalar form.
// Jobs borrow the matrix and the input read-only and write only their rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/matrix_view.hpp"

namespace moe_compute::kernels {

// Read once and ignored: this library carries no AVX-only path to turn off.
bool no_avx();

// IEEE binary16 to f32, through one process-wide table built on first use.
float half_to_f32(uint16_t h);

inline constexpr uint64_t kQ6KBlock = 210, kQ6KValues = 256;
inline constexpr uint64_t kQ4_0Block = 18, kQ4_0Values = 32;

// The 256 values of one Q6_K block.
void q6k_block_decode(const uint8_t* block, float* out);

// Band jobs over a matrix of back-to-back rows in `m`: out[r - first] for
// rows [first, first + count). C values a row (Q4_0: `blocks` blocks a row).
// A row past the matrix or an input shorter than a row panics.
void band_f32(std::span<const uint8_t> m, uint64_t c, uint64_t first, uint64_t count, std::span<const float> x,
              float* out);
void band_bf16(std::span<const uint8_t> m, uint64_t c, uint64_t first, uint64_t count, std::span<const float> x,
               float* out);
void band_q6k(std::span<const uint8_t> m, uint64_t c, uint64_t first, uint64_t count, std::span<const float> x,
              float* out);
void band_q4_0(std::span<const uint8_t> m, uint64_t blocks, uint64_t first, uint64_t count, std::span<const float> x,
               float* out);
// Over the rows of a Cells or Groups view.
void band_cell_rows(const MatrixView& v, Elem e, uint64_t c, uint64_t first, uint64_t count, std::span<const float> x,
                    float* out);

// One expert of a stacked band: its first global row, its matrix (Flat or
// Cells, bf16), its row count, its input and its output.
struct StackedItem {
  uint64_t first_row = 0;
  const MatrixView* view = nullptr;
  uint64_t rows = 0;
  std::span<const float> x;
  float* out = nullptr;
};
// Global rows [g0, g1) of the stack, each written to its own item's output.
void band_stacked(std::span<const StackedItem> items, uint64_t c, uint64_t g0, uint64_t g1);

// R values, value r the dot product of matrix row r with x, in bands of
// ceil(R / max(W, 1)) rows on the installed Fan.
base::Result<std::vector<float>> gemma_dispatch(Elem e, const MatrixView& v, uint64_t r, uint64_t c,
                                                std::span<const float> x, uint64_t width);

// The N values of one activation row of exactly K values times a Cells
// (cells_gemv) or Groups (groups_gemv) view of bf16 rows, 28 values a line:
// value n is the fused dot product of row n in index order. The outputs run
// in pieces of ceil(N / max(parts, 1)) rows as one batch on `fan`. A view
// whose rows or lines per row do not hold [N x K], K = 0, or a row of another
// length stops the call (panic): the GEMM checks the shape before calling.
std::vector<float> cells_gemv(fan::Fan& fan, const MatrixView& v, uint64_t n, uint64_t k, std::span<const float> x,
                              uint64_t parts);
std::vector<float> groups_gemv(fan::Fan& fan, const MatrixView& v, uint64_t n, uint64_t k, std::span<const float> x,
                               uint64_t parts);

struct GroupItem {
  const MatrixView* view = nullptr;
  uint64_t rows = 0;
  std::span<const float> x;
};
// Every item's matrix times its own input, all as one batch of stacked bands.
base::Result<std::vector<std::vector<float>>> grouped_product(std::span<const GroupItem> items, uint64_t c,
                                                              uint64_t width);

// A weighted sum of rows: value j = sum over i of weight[i] * row_i[j], the
// products rounded and added in i order (no fused step).
std::vector<float> weighted_row_sum(const std::vector<std::vector<float>>& rows, std::span<const float> weights,
                                    uint64_t n);

}  // namespace moe_compute::kernels
