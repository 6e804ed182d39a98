/*
 * Rebuilds plain row-major bytes from the padded 64-byte lines of a run. Arguments are checked
 * first, then one of three paths is taken: bf16e4 frames go to their decoder, layout 2 is copied
 * row by row, and layout 3 is gathered line by line from its blocks. Refusals come back as errors
 * with the offending numbers in the text.
 */
#include "orvane_engine/src/grid/logical.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "compute_base/src/bf16e4.hpp"

namespace orvane_engine::grid {

namespace {

base::Error refused(const std::string& reason) { return base::error("grid_logical_refused: " + reason); }

// Bytes per column, not per 8-byte cell: f32x2 counts 4 and bf16x4 counts 2. For mxfp4x16 a column
// is one byte holding two values. Dtype 14 is handled before this is called.
uint64_t element_width(uint8_t dtype) {
  if (dtype <= 3) return 8;
  if (dtype == 4 || dtype == 6 || dtype == 7) return 4;
  if (dtype == 5 || dtype == 8 || dtype == 9) return 2;
  return 1;
}

}  // namespace

base::Result<std::vector<uint8_t>> grid_logical(uint8_t dtype, uint8_t layout, uint64_t rows, uint64_t cols,
                                                std::span<const uint8_t> data) {
  if (rows == 0 || cols == 0) return refused("rows " + std::to_string(rows) + " x cols " + std::to_string(cols));
  // Blocked layout 3 is accepted only for bf16x4, mxfp4x16 and bf16e4.
  const bool blocked_ok = dtype == 5 || dtype == 11 || dtype == 14;
  if (layout != 2 && !(layout == 3 && blocked_ok)) {
    return refused("layout " + std::to_string(layout) + " for dtype " + std::to_string(dtype));
  }
  if (dtype < 1 || dtype > 14) return refused("dtype " + std::to_string(dtype));
  if (dtype == 14) {
    auto shape = compute_base::bf16e4_frame_shape(data.data(), data.size());
    if (!shape.ok()) return refused(shape.error());
    auto width = compute_base::bf16e4_frame_width(data.data(), data.size());
    if (!width.ok()) return refused(width.error());
    const uint64_t want = layout == 3 ? 1024 : 0;
    // The frame carries its own shape, which must agree with the caller's before the output is
    // sized from rows and cols. Layout 3 requires a frame width of 1024, layout 2 a width of 0.
    if (shape.value().rows != rows || shape.value().cols != cols || width.value() != want) {
      return refused("the e4 frame says " + std::to_string(shape.value().rows) + " x " +
                     std::to_string(shape.value().cols) + " width " + std::to_string(width.value()) + ", the header " +
                     std::to_string(rows) + " x " + std::to_string(cols) + " layout " + std::to_string(layout));
    }
    uint64_t bytes = 0;
    // Decoded bf16 takes two bytes per value, so 3 rows of 5 columns give 30 bytes.
    if (__builtin_mul_overflow(rows, cols, &bytes) || __builtin_mul_overflow(bytes, uint64_t{2}, &bytes)) {
      return refused("rows " + std::to_string(rows) + " x cols " + std::to_string(cols));
    }
    std::vector<uint8_t> out(bytes, 0);
    base::Status d = compute_base::bf16e4_frame_decode(data.data(), data.size(), rows, cols, rows, out.data(), bytes);
    if (!d.ok()) return refused(d.error());
    return out;
  }
  const uint64_t width = element_width(dtype);
  // Checked products: rows and cols come from u64 arguments, and a wrapped
  // product would pass the length test.
  uint64_t row_bytes = 0, need = 0, answer = 0;
  const bool wide = __builtin_mul_overflow(cols, width, &row_bytes);
  // Each row starts on a fresh line. For dtype 5 with 40 columns a row is 80 bytes and occupies 2
  // lines, of which the last 48 bytes are padding left out of the answer.
  const uint64_t lines = wide ? 0 : row_bytes / 64 + (row_bytes % 64 != 0);
  if (wide || __builtin_mul_overflow(rows, lines, &need) || __builtin_mul_overflow(need, uint64_t{64}, &need) ||
      __builtin_mul_overflow(rows, row_bytes, &answer) || data.size() < need) {
    return refused(std::to_string(data.size()) + " B of lines for " + std::to_string(rows) + " rows x " +
                   std::to_string(wide ? cols : lines) + " lines");
  }
  std::vector<uint8_t> out(answer);
  if (layout == 2) {
    for (uint64_t r = 0; r < rows; ++r) std::memcpy(out.data() + r * row_bytes, data.data() + r * lines * 64, row_bytes);
    return out;
  }
  // A 64-byte line holds 32 bf16 values or 128 four-bit values, and a mxfp4x16 column counts as
  // two of the latter.
  const uint64_t values = dtype == 5 ? cols : 2 * cols;
  const uint64_t capacity = dtype == 5 ? 32 : 128;
  const uint64_t units = values / capacity + (values % capacity != 0);
  if (units != lines) {
    return refused(std::to_string(units) + " units vs " + std::to_string(lines) + " lines a row, " +
                   std::to_string(data.size()) + " B of lines for the rule's " + std::to_string(rows * units));
  }
  // A block spans 1024 values, which is 32 lines of bf16 or 8 of four-bit values. Rows of at most
  // 1024 values form a single block.
  const uint64_t block = values <= 1024 ? lines : (dtype == 5 ? 32 : 8);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t j = 0; j < lines; ++j) {
      const uint64_t b0 = j - j % block;
      const uint64_t w = std::min(block, lines - b0);
      const uint64_t src = b0 * rows + (j % block) + w * r;
      // The last line of a row is cut to its real bytes: an 80-byte row copies 64, then 16. A full
      // 64 would run into the next row or past the end of the output.
      const uint64_t n = std::min<uint64_t>(64, row_bytes - 64 * j);
      std::memcpy(out.data() + r * row_bytes + 64 * j, data.data() + src * 64, n);
    }
  }
  return out;
}

}  // namespace orvane_engine::grid
