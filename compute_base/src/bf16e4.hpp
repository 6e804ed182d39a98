// Decoder of bf16e4 frames: a bf16 matrix whose elements keep sign and
// mantissa in one byte and a 4-bit code into the frame's 16-entry exponent
// table, with a sorted patch list for exponents outside the table.
//
// Frames arrive as caller bytes and are read in place: every count, offset
// and length of the frame is checked against the run length before it is
// used, all in 64-bit arithmetic that refuses a product that would wrap. A
// refused decode writes nothing. Stateless and reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/src/result.hpp"

namespace compute_base {

inline constexpr uint64_t kE4Line = 64;
inline constexpr uint64_t kE4Unit = 128;  // columns of one unit
inline constexpr uint64_t kE4UnitLines = 3;

struct Bf16e4Check {
  std::array<uint8_t, 16> table{};
  uint64_t patches = 0;
  uint64_t width = 0;  // K-block width in columns, 0 = one block
};

struct Bf16e4Shape {
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t need = 0;  // bytes the run needs
};

base::Result<Bf16e4Check> bf16e4_frame_check(const uint8_t* run, uint64_t n, uint64_t rows, uint64_t cols);
base::Result<Bf16e4Shape> bf16e4_frame_shape(const uint8_t* run, uint64_t n);
base::Result<uint64_t> bf16e4_frame_width(const uint8_t* run, uint64_t n);

// Rows [row_lo, row_hi) and columns [0, col_hi) into dst[(r - row_lo) * stride + c].
base::Status bf16e4_rows_decode(const uint8_t* run, uint64_t n, uint64_t rows, uint64_t cols, uint64_t row_lo,
                                uint64_t row_hi, uint64_t col_hi, uint16_t* dst, uint64_t len, uint64_t stride);

// Rows [0, count), all columns, as little-endian u16 at stride cols; dst may
// be unaligned.
base::Status bf16e4_frame_decode(const uint8_t* run, uint64_t n, uint64_t rows, uint64_t cols, uint64_t count,
                                 uint8_t* dst, uint64_t dst_len);

}  // namespace compute_base
