/*
 * Reads bf16e4 frames held in one byte run: a 64-byte header line, then three lines per 128-column
 * unit, then a list of 8-byte patches. The public calls pass through bf16e4_frame_check first,
 * which sizes the frame against the run and returns the table, patch count and block width.
 * rows_decode_checked relies on that answer and works in two passes: it rebuilds the elements from
 * their units, then overwrites the exponents that the patch list names. The passes cannot be
 * exchanged, since the first would erase the second's work.
 */
#include "compute_base/src/bf16e4.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compute_base/src/kblock.hpp"

namespace compute_base {

namespace {

// Copying the bytes instead of casting the pointer keeps the load valid at any address, as the run
// carries no alignment promise.
uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // x86-64 is little-endian
}
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::string n2s(uint64_t v) { return std::to_string(v); }

// (ceil(patches / 8) + rows * units * 3) * 64 + 64, or false when it passes 64 bits.
bool frame_need(uint64_t patches, uint64_t rows, uint64_t units, uint64_t& need) {
  // A 1 x 1 frame without patches takes 0 + 1 * 1 * 3 lines, so 3 * 64 + 64 = 256 bytes.
  uint64_t unit_lines, lines;
  // Rounds up without adding 7 first, which could wrap for a huge count: 9 patches give 1 + 1 = 2
  // lines.
  const uint64_t patch_lines = patches / 8 + (patches % 8 != 0);
  if (__builtin_mul_overflow(rows, units, &unit_lines)) return false;
  if (__builtin_mul_overflow(unit_lines, kE4UnitLines, &unit_lines)) return false;
  if (__builtin_add_overflow(patch_lines, unit_lines, &lines)) return false;
  if (__builtin_mul_overflow(lines, kE4Line, &need)) return false;
  return !__builtin_add_overflow(need, kE4Line, &need);
}

// The prefix turns kblock_width_refused into bf16e4_kblock_width_refused, so errors from the
// shared geometry code still name this format.
base::Result<KblockGeometry> geometry(uint64_t rows, uint64_t cols, uint64_t width) {
  auto g = kblock_width_check(rows, cols, width, kE4Unit, kE4UnitLines);
  if (!g.ok()) return base::error("bf16e4_" + g.error());
  return g;
}

}  // namespace

// The order of the checks matters: the header line must be present before its fields are read, and
// the whole size must be proven before the patch list is walked. Bytes beyond the needed size are
// accepted. The cost grows with the patch count, so callers that decode repeatedly should keep the
// answer.
base::Result<Bf16e4Check> bf16e4_frame_check(const uint8_t* run, uint64_t n, uint64_t rows, uint64_t cols) {
  if (n < kE4Line) return base::error("bf16e4_run_short: " + n2s(n) + " B, no frame line");
  const uint8_t version = run[32];
  if (version != 1 && version != 2) {
    return base::error("bf16e4_frame_version: " + n2s(version) + " (this reader knows 1 and 2)");
  }
  const uint64_t frame_cols = load_u32(run + 24), frame_rows = load_u32(run + 28);
  if (frame_rows != rows || frame_cols != cols) {
    return base::error("bf16e4_frame_mismatch: the frame says " + n2s(frame_rows) + " x " + n2s(frame_cols) +
                       ", the caller " + n2s(rows) + " x " + n2s(cols));
  }
  const uint64_t width = static_cast<uint64_t>(run[34]) | static_cast<uint64_t>(run[35]) << 8;
  if (version == 1 && width != 0) {
    return base::error("bf16e4_frame_mismatch: a version-1 (row-major) frame names a K-block width " + n2s(width));
  }
  // kblock_width_check would take such a width as a single block; refusing it here leaves one
  // spelling for that layout.
  if (width != 0 && width >= cols) {
    return base::error("bf16e4_frame_mismatch: K-block width " + n2s(width) + " >= cols " + n2s(cols) +
                       " (one block is written as 0)");
  }
  // Refuses zero rows or columns and widths that are not multiples of 128, so block_units is at
  // least 1 and the divisions by block_cols below are defined.
  auto g = geometry(rows, cols, width);
  if (!g.ok()) return base::error(g.take_error());
  Bf16e4Check c;
  std::memcpy(c.table.data(), run, 16);
  c.patches = load_u64(run + 16);
  c.width = width;
  uint64_t need = 0;
  if (!frame_need(c.patches, rows, g.value().units_per_row, need)) {
    return base::error("bf16e4_run_short: " + n2s(n) + " B, the frame needs more than 2^64 B (" + n2s(c.patches) +
                       " patches)");
  }
  if (n < need) return base::error("bf16e4_run_short: " + n2s(n) + " B, the frame needs " + n2s(need));
  // Each decode finds its rows' patches by binary search, so a list out of
  // order would give a row different values depending on the range it is
  // decoded in (the GEMM's bands, an unaligned destination's rows).
  const uint8_t* plist = run + (1 + kE4UnitLines * rows * g.value().units_per_row) * kE4Line;
  const uint64_t block_cols = g.value().block_units * kE4Unit;
  // A patch word holds the row in bits 0-23, the column in bits 24-55 and the exponent in bits
  // 56-63. The arrays compare lexicographically, and the exponent stays out of the key.
  auto key = [&](uint64_t i) {
    const uint64_t w = load_u64(plist + 8 * i), row = w & 0xFFFFFF, col = (w >> 24) & 0xFFFFFFFF;
    return std::array<uint64_t, 3>{col / block_cols, row, col};
  };
  // Equal neighbours pass, and the later one wins in the decode because it is written last.
  // Coordinates are not compared with the shape here; the decode drops those outside its window.
  for (uint64_t i = 1; i < c.patches; ++i) {
    if (key(i) < key(i - 1)) {
      return base::error("bf16e4_patch_order: patch " + n2s(i) + " sorts before patch " + n2s(i - 1) +
                         " (the list is by K-block, row, then column)");
    }
  }
  return c;
}

// Takes the shape from the header itself, so the mismatch refusal cannot fire in the check that
// follows. The returned need may be smaller than n.
base::Result<Bf16e4Shape> bf16e4_frame_shape(const uint8_t* run, uint64_t n) {
  if (n < kE4Line) return base::error("bf16e4_run_short: " + n2s(n) + " B, no frame line");
  const uint64_t cols = load_u32(run + 24), rows = load_u32(run + 28);
  if (rows == 0 || cols == 0) {
    return base::error("bf16e4_frame_shape: " + n2s(rows) + " x " + n2s(cols) + " (an empty or zeroed frame)");
  }
  auto c = bf16e4_frame_check(run, n, rows, cols);
  if (!c.ok()) return base::error(c.take_error());
  uint64_t need = 0;
  frame_need(c.value().patches, rows, cols / kE4Unit + (cols % kE4Unit != 0), need);  // checked above
  return Bf16e4Shape{rows, cols, need};
}

base::Result<uint64_t> bf16e4_frame_width(const uint8_t* run, uint64_t n) {
  auto s = bf16e4_frame_shape(run, n);
  if (!s.ok()) return base::error(s.take_error());
  auto c = bf16e4_frame_check(run, n, s.value().rows, s.value().cols);
  if (!c.ok()) return base::error(c.take_error());
  return c.value().width;
}

namespace {

// bf16e4_rows_decode past the frame check, which `c` is the answer of.
base::Status rows_decode_checked(const uint8_t* run, const Bf16e4Check& c, uint64_t rows, uint64_t cols,
                                 uint64_t row_lo, uint64_t row_hi, uint64_t col_hi, uint16_t* dst, uint64_t len,
                                 uint64_t stride) {
  // A window must end on a unit boundary or at the last column: with 130 columns, col_hi may be 0,
  // 128 or 130.
  if (cols < col_hi || rows < row_hi || row_hi < row_lo || (col_hi != cols && col_hi % kE4Unit != 0)) {
    return base::error("bf16e4_block_refused: rows [" + n2s(row_lo) + ", " + n2s(row_hi) + ") x cols [0, " +
                       n2s(col_hi) + ") of a " + n2s(rows) + " x " + n2s(cols) +
                       " run (col_lo a multiple of 128, col_hi too or cols)");
  }
  // Leaving here keeps count - 1 and col_hi - 1 below from wrapping, and lets an empty window come
  // with a null dst.
  if (row_hi == row_lo || col_hi == 0) return base::ok_status();
  // (count - 1) * stride + col_hi <= len, without a wrapping product.
  const uint64_t count = row_hi - row_lo;
  uint64_t span = 0;
  // A stride below col_hi would make rows overlap. Two rows of 128 columns at stride 128 need 1 *
  // 128 + 128 = 256 words; the last row needs no padding up to the stride.
  if (stride < col_hi || __builtin_mul_overflow(count - 1, stride, &span) ||
      __builtin_add_overflow(span, col_hi, &span) || len < span) {
    return base::error("bf16e4_out_short: " + n2s(len) + " words at stride " + n2s(stride) + " for " + n2s(count) +
                       " x " + n2s(col_hi));
  }
  auto geo = geometry(rows, cols, c.width);
  if (!geo.ok()) return base::error(geo.take_error());
  const KblockGeometry& g = geo.value();
  const uint64_t units = g.units_per_row, bu = g.block_units;
  const uint64_t col_units = col_hi / kE4Unit + (col_hi % kE4Unit != 0);
  // The frame check made sure rows * units * 3 lines follow line 0, so every
  // unit position below lies inside the run.
  for (uint64_t r = row_lo; r < row_hi; ++r) {
    uint16_t* out = dst + (r - row_lo) * stride;
    for (uint64_t u = 0; u < col_units; ++u) {
      const uint64_t b = u / bu;
      // The last block may hold fewer units than bu, and its rows are packed at that smaller
      // width: 384 columns at width 256 give blocks of 2 and 1 units.
      const uint64_t ub = std::min((b + 1) * bu, units) - b * bu;
      // Blocks follow one another, each holding all rows of its units. In a 5 x 1000 frame of
      // width 256, row 1 and unit 5 give b = 2 and ub = 2, so the line is 1 + 3 * (2 * 2 * 5 + 2 *
      // 1 + 1) = 70.
      const uint64_t line = 1 + kE4UnitLines * (b * bu * rows + ub * r + (u - b * bu));
      const uint8_t* unit = run + line * kE4Line;
      const uint64_t valid = std::min<uint64_t>(kE4Unit, col_hi - kE4Unit * u);
      for (uint64_t j = 0; j < valid; ++j) {
        const uint8_t sm = unit[j];
        // The third line packs two codes per byte: columns 0-63 use the low nibbles and 64-127 the
        // high ones, so column 70 is the high nibble of unit[134].
        const uint8_t code = j < 64 ? (unit[128 + j] & 0x0F) : (unit[128 + (j - 64)] >> 4);
        // Sign goes to bit 15, exponent to bits 7-14, mantissa to bits 0-6: sm 0xC0 with exponent
        // 0x80 gives 0xC040, which is -3.0.
        out[kE4Unit * u + j] = static_cast<uint16_t>((sm & 0x80u) << 8 | c.table[code] << 7 | (sm & 0x7Fu));
      }
    }
  }
  if (c.patches == 0) return base::ok_status();
  const uint8_t* plist = run + (1 + kE4UnitLines * rows * units) * kE4Line;
  const uint64_t block_cols = bu * kE4Unit;
  auto key_less = [&](uint64_t w, uint64_t kb, uint64_t kr, uint64_t kc) {
    const uint64_t row = w & 0xFFFFFF, col = (w >> 24) & 0xFFFFFFFF, blk = col / block_cols;
    if (blk != kb) return blk < kb;
    if (row != kr) return row < kr;
    return col < kc;
  };
  // The subtraction keeps an exact block edge out of the next block: col_hi 512 with 256-column
  // blocks ends at block 1.
  const uint64_t last_block = (col_hi - 1) / block_cols;
  for (uint64_t b = 0; b <= last_block; ++b) {
    uint64_t lo = 0, hi = c.patches;
    // Finds the first patch of this block at or after row_lo. With none, lo ends at the patch
    // count or at a patch that the loop below rejects at once.
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (key_less(load_u64(plist + 8 * mid), b, row_lo, b * block_cols)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    for (uint64_t i = lo; i < c.patches; ++i) {
      const uint64_t w = load_u64(plist + 8 * i);
      const uint64_t row = w & 0xFFFFFF, col = (w >> 24) & 0xFFFFFFFF;
      // The sorted order allows stopping here, but a column past col_hi only skips its patch,
      // since a later row may again have columns inside the window.
      if (col / block_cols != b || row >= row_hi) break;
      // A list out of order could name a row below the range; it is skipped,
      // never written outside the destination.
      if (col >= col_hi || row < row_lo) continue;
      uint16_t& v = dst[(row - row_lo) * stride + col];
      // Keeps the sign and mantissa from the unit pass and replaces only the exponent: 0xC040
      // patched with 0x7F becomes 0xBFC0.
      v = static_cast<uint16_t>((v & 0x807Fu) | ((w >> 56) & 0xFFu) << 7);
    }
  }
  return base::ok_status();
}

}  // namespace

base::Status bf16e4_rows_decode(const uint8_t* run, uint64_t n, uint64_t rows, uint64_t cols, uint64_t row_lo,
                                uint64_t row_hi, uint64_t col_hi, uint16_t* dst, uint64_t len, uint64_t stride) {
  auto checked = bf16e4_frame_check(run, n, rows, cols);
  if (!checked.ok()) return base::error(checked.take_error());
  return rows_decode_checked(run, checked.value(), rows, cols, row_lo, row_hi, col_hi, dst, len, stride);
}

base::Status bf16e4_frame_decode(const uint8_t* run, uint64_t n, uint64_t rows, uint64_t cols, uint64_t count,
                                 uint8_t* dst, uint64_t dst_len) {
  uint64_t want = 0;
  // Once this passes, count * cols below cannot wrap. It also means a short destination is
  // reported before any fault of the frame.
  if (__builtin_mul_overflow(count, cols, &want) || __builtin_mul_overflow(want, 2, &want) || dst_len < want) {
    return base::error("bf16e4_out_short: " + n2s(dst_len) + " B for rows [0, " + n2s(count) + ") x " + n2s(cols) +
                       " bf16");
  }
  if (reinterpret_cast<uintptr_t>(dst) % 2 == 0) {
    return bf16e4_rows_decode(run, n, rows, cols, 0, count, cols, reinterpret_cast<uint16_t*>(dst), count * cols,
                              cols);
  }
  // Check the whole call first so that a refusal leaves dst untouched, then
  // decode row by row through an aligned buffer.
  std::vector<uint16_t> row(cols);
  {
    // With no output space this call cannot write. For a non-empty range, bf16e4_out_short then
    // means that the frame and range checks passed; another error is a real refusal, returned
    // before the first row is stored.
    auto st = bf16e4_rows_decode(run, n, rows, cols, 0, count, cols, nullptr, 0, cols);
    if (!st.ok() && count != 0 && cols != 0 && st.error().rfind("bf16e4_out_short", 0) != 0) return st;
  }
  // Checked once: the patch list's check is as long as the list.
  auto checked = bf16e4_frame_check(run, n, rows, cols);
  if (!checked.ok()) return base::error(checked.take_error());
  for (uint64_t r = 0; r < count; ++r) {
    // Each call is a one-row window that searches the patch list afresh, so the buffer holds final
    // values before it is copied out.
    auto st = rows_decode_checked(run, checked.value(), rows, cols, r, r + 1, cols, row.data(), cols, cols);
    if (!st.ok()) return st;
    std::memcpy(dst + r * cols * 2, row.data(), cols * 2);
  }
  return base::ok_status();
}

}  // namespace compute_base
