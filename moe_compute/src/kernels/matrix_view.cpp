/*
 * Reads the rows of a matrix whose bytes sit in fixed-size cell lines, where 8 bytes precede each
 * line's payload. A cursor is placed on the row's first line, then slices are pulled from it until
 * the row ends, and the payloads are copied out or folded into a dot product. A row that yields
 * fewer bytes or weights than asked for ends in a panic.
 */
#include "moe_compute/src/kernels/matrix_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/src/panic.hpp"
#include "moe_compute/src/kernels/kernel_util.hpp"

namespace moe_compute::kernels {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }

}  // namespace

const char* elem_name(Elem e) {
  switch (e) {
    case Elem::Q4_0: return "Q4_0";
    case Elem::Q6K: return "Q6K";
    case Elem::Bf16: return "Bf16";
    case Elem::F32: return "F32";
  }
  return "?";
}

uint64_t MatrixView::rows() const {
  switch (form) {
    case Form::Cells: return cell.rows;
    case Form::Groups: return groups.total_rows;
    case Form::Flat: break;
  }
  // A Flat view stores no row count, so it answers 0 here.
  return 0;
}

CellCursor row_cursor(const CellView& c, uint64_t r) {
  CellCursor cur = cell_cursor(c, r, r + 1);
  // The block holding the row's first line: the last whose start is not after it.
  const uint64_t nblocks = c.blocks.size() / 2;
  uint64_t lo = 0, hi = nblocks;
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (c.blocks[2 * mid + 1] <= cur.line) lo = mid; else hi = mid;
  }
  cur.block = lo;
  return cur;
}

const uint8_t* cell_row_lines(const CellView& c, uint64_t r) {
  CellCursor cur = row_cursor(c, r);
  auto run = cell_row_slice(cur);
  // A row split over several runs gives a short first slice, hence null.
  if (!run || run->size() != c.lines_per_row * kCellLine) return nullptr;
  return run->data();
}

void cell_row_copy(const CellView& c, uint64_t r, uint8_t* out, uint64_t n) {
  CellCursor cur = row_cursor(c, r);
  uint64_t copied = 0;
  while (auto run = cell_row_slice(cur)) {
    for (uint64_t at = 0; at < run->size() && copied < n; at += kCellLine) {
      const uint64_t take = std::min<uint64_t>(kCellPayload, n - copied);
      std::memcpy(out + copied, run->data() + at + 8, take);
      copied += take;
    }
  }
  if (copied != n) base::panic("cell row carried " + n2s(copied) + " of " + n2s(n) + " logical bytes");
}

std::pair<const CellView*, uint64_t> groups_row(const MatrixView& v, uint64_t r) {
  if (r >= v.groups.total_rows) base::panic("cell row " + n2s(r) + " of " + n2s(v.groups.total_rows));
  const uint64_t g = r / v.per_object, in = r % v.per_object;
  const CellView& c = v.groups.groups[g];
  if (in >= c.rows) base::panic("grouped cell row " + n2s(in) + " of " + n2s(c.rows));
  return {&c, in};
}

float cell_row_dot_bf16(const CellView& c, uint64_t r, std::span<const float> x, uint64_t n) {
  CellCursor cur = row_cursor(c, r);
  float acc = 0.0f;
  uint64_t i = 0;
  while (auto run = cell_row_slice(cur)) {
    for (uint64_t at = 0; at < run->size() && i < n; at += kCellLine) {
      const uint8_t* line = run->data() + at + 8;
      // 28 bf16 values fill the 56 payload bytes of a line.
      for (uint64_t j = 0; j < 28 && i < n; ++j, ++i) {
        if (i >= x.size()) base::panic("cell row dot: input of " + n2s(x.size()) + " values");
        // One accumulator in index order fixes the rounding; splitting the sum would change the
        // result bits.
        acc = std::fma(bf16_to_f32(line + 2 * j), x[i], acc);
      }
    }
  }
  if (i != n) base::panic("cell row carried " + n2s(i) + " of " + n2s(n) + " weights");
  return acc;
}

}  // namespace moe_compute::kernels
