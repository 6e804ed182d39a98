// bf16e4 frames on arbitrary bytes: the input is the run. A frame the
// shape read refuses is refused with a "bf16e4_" text by every decode, which
// leaves the destination as it was. A frame it accepts needs no more bytes
// than the run has, decodes the same rows whether the destination is aligned
// or not, whole or in row ranges or column prefixes, and re-encoded by the
// tests' independent writer decodes to the same values again. A caller whose
// shape differs from the frame's, or whose destination is short, is refused
// without a write.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compute_base/src/bf16e4.hpp"
#include "compute_base/tests/e4_writer.hpp"
#include "fuzz/fuzz_support.hpp"

namespace cb = compute_base;

namespace {

constexpr uint16_t kCanary = 0xA5C3;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool untouched(const std::vector<uint16_t>& v) {
  return std::all_of(v.begin(), v.end(), [](uint16_t x) { return x == kCanary; });
}

// Rows [lo, hi) x cols [0, col_hi) at stride `cols`, or the refusal.
std::vector<uint16_t> rows_of(const uint8_t* run, uint64_t n, uint64_t rows, uint64_t cols, uint64_t lo,
                              uint64_t hi, uint64_t col_hi) {
  std::vector<uint16_t> out((hi - lo) * cols, kCanary);
  const base::Status st = cb::bf16e4_rows_decode(run, n, rows, cols, lo, hi, col_hi, out.data(), out.size(), cols);
  FUZZ_CHECK(st.ok(), "a range of an accepted frame is refused: " + st.error());
  return out;
}

void accepted(const uint8_t* run, uint64_t n, const cb::Bf16e4Shape& shape, size_t seed) {
  const uint64_t rows = shape.rows, cols = shape.cols;
  FUZZ_CHECK(shape.need >= cb::kE4Line && shape.need <= n, "need " + std::to_string(shape.need) + " of " +
                                                                 std::to_string(n) + " B");
  // Every element takes at least 1.5 bytes of the run, so this is small.
  FUZZ_CHECK(rows * cols <= n, "a frame of " + std::to_string(rows) + " x " + std::to_string(cols) + " in " +
                                   std::to_string(n) + " B");
  const auto width = cb::bf16e4_frame_width(run, n);
  FUZZ_CHECK(width.ok(), "the width of an accepted frame is refused: " + width.error());

  const std::vector<uint16_t> whole = rows_of(run, n, rows, cols, 0, rows, cols);

  // Through bf16e4_frame_decode, at an odd address.
  std::vector<uint8_t> bytes(rows * cols * 2 + 1, 0x5A);
  const base::Status st = cb::bf16e4_frame_decode(run, n, rows, cols, rows, bytes.data() + 1, rows * cols * 2);
  FUZZ_CHECK(st.ok(), "the unaligned decode refuses: " + st.error());
  FUZZ_CHECK(bytes[0] == 0x5A, "the unaligned decode wrote before its destination");
  FUZZ_CHECK(std::memcmp(bytes.data() + 1, whole.data(), rows * cols * 2) == 0,
             "the unaligned decode differs from the aligned one");

  // A row range and a column prefix agree with the whole.
  const uint64_t lo = seed % (rows + 1), hi = lo + (seed / 7) % (rows - lo + 1);
  if (hi > lo) {
    const std::vector<uint16_t> part = rows_of(run, n, rows, cols, lo, hi, cols);
    FUZZ_CHECK(std::equal(part.begin(), part.end(), whole.begin() + lo * cols), "rows [lo, hi) differ");
  }
  if (cols > cb::kE4Unit) {
    const uint64_t col_hi = cb::kE4Unit * (1 + seed % ((cols - 1) / cb::kE4Unit));
    const std::vector<uint16_t> part = rows_of(run, n, rows, cols, 0, rows, col_hi);
    for (uint64_t r = 0; r < rows; ++r) {
      FUZZ_CHECK(std::equal(part.begin() + r * cols, part.begin() + r * cols + col_hi, whole.begin() + r * cols) &&
                     std::all_of(part.begin() + r * cols + col_hi, part.begin() + (r + 1) * cols,
                                 [](uint16_t x) { return x == kCanary; }),
                 "a column prefix differs from the whole or writes past it");
    }
  }

  // The values written again by the independent writer read back the same.
  const std::vector<uint8_t> again = moe_compute_test::e4_frame_write(
      whole, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols), static_cast<uint16_t>(width.value()), run[32]);
  const auto shape2 = cb::bf16e4_frame_shape(again.data(), again.size());
  FUZZ_CHECK(shape2.ok() && shape2.value().rows == rows && shape2.value().cols == cols,
             "the rewritten frame is not read as the same shape");
  FUZZ_CHECK(rows_of(again.data(), again.size(), rows, cols, 0, rows, cols) == whole,
             "the rewritten frame decodes differently");

  // Refusals of the caller's side write nothing.
  std::vector<uint16_t> out(rows * cols, kCanary);
  base::Status wrong = cb::bf16e4_rows_decode(run, n, rows + 1, cols, 0, rows, cols, out.data(), out.size(), cols);
  FUZZ_CHECK(!wrong.ok() && starts_with(wrong.error(), "bf16e4_frame_mismatch") && untouched(out),
             "a caller's other row count: " + (wrong.ok() ? std::string("accepted") : wrong.error()));
  wrong = cb::bf16e4_rows_decode(run, n, rows, cols, 0, rows, cols, out.data(), out.size() - 1, cols);
  FUZZ_CHECK(!wrong.ok() && starts_with(wrong.error(), "bf16e4_out_short") && untouched(out),
             "a short destination: " + (wrong.ok() ? std::string("accepted") : wrong.error()));
  wrong = cb::bf16e4_frame_decode(run, n, rows, cols, rows, bytes.data(), rows * cols * 2 - 1);
  FUZZ_CHECK(!wrong.ok() && starts_with(wrong.error(), "bf16e4_out_short"), "a short byte destination");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so that a read past the run is a finding.
  const std::vector<uint8_t> run(data, data + size);
  const uint8_t* p = run.data();
  size_t seed = 0;
  for (size_t i = 0; i < std::min<size_t>(size, 64); ++i) seed = seed * 131 + data[i];

  const auto shape = cb::bf16e4_frame_shape(p, size);
  if (shape.ok()) {
    accepted(p, size, shape.value(), seed);
    return 0;
  }
  FUZZ_CHECK(starts_with(shape.error(), "bf16e4_"), "refusal text: " + shape.error());
  FUZZ_CHECK(!cb::bf16e4_frame_width(p, size).ok(), "a frame without a shape has a width");
  if (size >= cb::kE4Line) {
    // The caller taking the frame's own figures is refused alike, writing nothing.
    const uint64_t cols = fuzz::le32(p + 24), rows = fuzz::le32(p + 28);
    const uint64_t r = std::min<uint64_t>(rows, 4), c = std::min<uint64_t>(cols, 512);
    std::vector<uint16_t> out(std::max<uint64_t>(r * c, 1), kCanary);
    const base::Status st = cb::bf16e4_rows_decode(p, size, rows, cols, 0, r, c, out.data(), out.size(), c);
    if (!st.ok()) {
      FUZZ_CHECK(starts_with(st.error(), "bf16e4_") && untouched(out), "a refused decode: " + st.error());
    } else {
      // Only a caller's empty range passes a frame without a shape.
      FUZZ_CHECK(r == 0 || c == 0, "a frame the shape read refuses decodes: " + shape.error());
    }
  }
  return 0;
}
