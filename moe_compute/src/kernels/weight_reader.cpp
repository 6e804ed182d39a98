/*
 * Looks tensors up by name among a model's grid views and answers them as bytes, floats or GEMM
 * operands. The GridCells methods start at find; view and slice then copy bytes out, while rows
 * describes a window of the stored rows. small_tensor_f32 and tensor_rows_f32 build on a reader's
 * view. Lookups share one piece of changing state, the last_ hint, and rely on the views being
 * sorted by grid_name_less.
 */
#include "moe_compute/src/kernels/weight_reader.hpp"

#include <algorithm>
#include <cstring>

#include "compute_base/src/bf16e4.hpp"
#include "moe_compute/src/kernels/kernel_util.hpp"
#include "moe_compute/src/kernels/mx_pair.hpp"

namespace moe_compute::kernels {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }
std::string str(std::string_view s) { return std::string(s); }

base::Error missing(std::string_view name) { return base::error("grid_missing: " + str(name)); }

// Rows of one coded frame, decoded whole.
base::Result<std::vector<uint8_t>> frame_rows(const RunBlock& b, uint64_t row_bytes) {
  const uint64_t cols = row_bytes / 2;
  std::vector<uint8_t> out(b.rows * row_bytes);
  auto st = compute_base::bf16e4_frame_decode(b.bytes.data(), b.bytes.size(), b.rows, cols, b.rows, out.data(),
                                              out.size());
  if (!st.ok()) return base::error(st.error());
  return out;
}

}  // namespace

const GridView* GridCells::find(std::string_view name) const {
  // A cut layer asks dozens of group names a step, each a binary search of
  // string compares over every view of the model; most are the view after
  // the one asked last, found with one compare. last_ only ever holds the
  // first view of its name, so a match there is the first, and a match one
  // after it (which differs) is the first of its name too.
  const size_t last = last_.load(std::memory_order_relaxed);
  // With last = 5 this tests views 5 and 6. A stale hint costs only the search below, as the name
  // is compared before a view is answered; relaxed loads and stores are therefore enough.
  for (size_t i = last; i < views_.size() && i <= last + 1; ++i) {
    if (views_[i].name == name) {
      last_.store(i, std::memory_order_relaxed);
      return &views_[i];
    }
  }
  auto it = std::lower_bound(views_.begin(), views_.end(), name,
                             [](const GridView& v, std::string_view n) { return grid_name_less(v.name, n); });
  if (it == views_.end() || it->name != name) return nullptr;
  last_.store(static_cast<size_t>(it - views_.begin()), std::memory_order_relaxed);
  return &*it;
}

base::Result<std::vector<uint8_t>> GridCells::view(std::string_view name) const {
  const GridView* v = find(name);
  if (!v) return missing(name);
  // The stored rows of a subset are not the tensor's rows 0, 1, 2 and so on, so packing them
  // together would misplace them.
  if (v->has_ids) return base::error("grid_sparse: " + str(name) + " holds a row subset; read it by slice");
  std::vector<uint8_t> out;
  out.reserve(v->rows * v->row_bytes);
  for (const RunBlock& b : grid_items_to_views(*v)) {
    if (v->form == ElemForm::Bf16e4) {
      auto rows = frame_rows(b, v->row_bytes);
      if (!rows.ok()) return base::error("grid_e4_decode: " + str(name) + ": " + rows.take_error());
      out.insert(out.end(), rows.value().begin(), rows.value().end());
      continue;
    }
    for (uint64_t r = 0; r < b.rows; ++r) {
      // Rows lie stride bytes apart but are answered packed: with row_bytes 6 and stride 8, bytes
      // 0-5, 8-13 and 16-21 come out as 18 adjoining bytes.
      const uint8_t* p = b.bytes.data() + r * v->stride;  // checked by grid_views_check
      out.insert(out.end(), p, p + v->row_bytes);
    }
  }
  return out;
}

base::Result<std::vector<uint8_t>> GridCells::slice(std::string_view name, uint64_t offset, uint64_t len) const {
  const GridView* v = find(name);
  if (!v) return missing(name);
  // offset counts packed bytes, without stride padding. With row_bytes 8, offset 19 is byte 3 of
  // row 2, and len may be at most 5.
  const uint64_t row = offset / v->row_bytes, at = offset % v->row_bytes;
  if (len > v->row_bytes - at) {
    return base::error("grid_range: " + str(name) + ": [" + n2s(offset) + ", +" + n2s(len) + ") crosses a " +
                       n2s(v->row_bytes) + " B row");
  }
  uint64_t index = row;
  if (v->has_ids) {
    // ids must ascend for this search. The position found is the row's place in the stored blocks:
    // with ids {2, 5, 9}, row 5 is stored at index 1.
    auto it = std::lower_bound(v->ids.begin(), v->ids.end(), row);
    if (it == v->ids.end() || *it != row) {
      return base::error("grid_range: " + str(name) + ": row " + n2s(row) + " is not in this call's read");
    }
    index = static_cast<uint64_t>(it - v->ids.begin());
  }
  if (index >= v->rows) return base::error("grid_range: " + str(name) + ": row " + n2s(row) + " of " + n2s(v->rows));
  for (const RunBlock& b : grid_items_to_views(*v)) {
    // index becomes relative to each block in turn: with blocks of 4 rows, index 5 is row 1 of the
    // second.
    if (index >= b.rows) {
      index -= b.rows;
      continue;
    }
    if (v->form == ElemForm::Bf16e4) {
      std::vector<uint16_t> one(v->row_bytes / 2);
      auto st = compute_base::bf16e4_rows_decode(b.bytes.data(), b.bytes.size(), b.rows, v->row_bytes / 2, index,
                                                 index + 1, v->row_bytes / 2, one.data(), one.size(), one.size());
      if (!st.ok()) return base::error("grid_e4_decode: " + str(name) + ": " + st.error());
      const uint8_t* p = reinterpret_cast<const uint8_t*>(one.data()) + at;
      return std::vector<uint8_t>(p, p + len);
    }
    const uint8_t* p = b.bytes.data() + index * v->stride + at;
    return std::vector<uint8_t>(p, p + len);
  }
  return base::error("grid_range: " + str(name) + ": row " + n2s(row) + " of " + n2s(v->rows));
}

std::optional<TensorShape> GridCells::shape(std::string_view name) const {
  const GridView* v = find(name);
  if (!v) return std::nullopt;
  uint64_t elem = 0;
  if (v->form == ElemForm::Bf16 || v->form == ElemForm::Bf16e4) elem = 2;
  if (v->form == ElemForm::F32) elem = 4;
  if (elem == 0) return std::nullopt;
  // For a subset the highest id held gives the least row count the tensor can have: ids {2, 5, 9}
  // answer 10 rows, and the byte size then counts rows that are not held.
  const uint64_t rows = v->has_ids && !v->ids.empty() ? uint64_t{v->ids.back()} + 1 : v->rows;
  return TensorShape{v->row_bytes / elem, rows, v->form, rows * v->row_bytes};
}

// Picks coded frames first, then separate runs, then one strided block. A frame whose width cannot
// be read is entered with width 0; no refusal is raised here.
base::Result<GemmOperand> grid_view_operand(const GridView& v) {
  if (v.has_ids) return base::error("grid_sparse: " + str(v.name) + " holds a row subset, not a matrix");
  if (v.form == ElemForm::Bf16e4) {
    Bf16e4Operand e4{v.rows, v.row_bytes / 2, {}};
    for (const RunBlock& b : grid_items_to_views(v)) {
      auto w = compute_base::bf16e4_frame_width(b.bytes.data(), b.bytes.size());
      e4.entries.push_back({b.bytes, w.ok() ? w.value() : 0, 0, b.rows});
    }
    return GemmOperand(std::in_place_type<Bf16e4Operand>, std::move(e4));
  }
  if (!v.runs.empty()) {
    return GemmOperand(std::in_place_type<RunsOperand>, RunsOperand{v.rows, v.row_bytes, v.stride, v.runs});
  }
  return GemmOperand(std::in_place_type<GridOperand>, GridOperand{v.rows, v.row_bytes, v.stride, v.bytes});
}

base::Result<TensorView> GridCells::matrix(std::string_view name) const {
  const GridView* v = find(name);
  // A name without a view of its own is left to mx_pair_read, whose operand or refusal is the
  // answer, so missing() is not used here.
  auto op = v != nullptr ? grid_view_operand(*v) : mx_pair_read(*this, name);
  if (!op.ok()) return base::error(op.take_error());
  return TensorView(std::move(op).value());
}

// Makes the same choice as matrix but skips the TensorView and the cell_view_read that
// WeightReader::operand goes through.
base::Result<GemmOperand> GridCells::operand(std::string_view name) const {
  const GridView* v = find(name);
  return v != nullptr ? grid_view_operand(*v) : mx_pair_read(*this, name);
}

base::Result<TensorView> GridCells::rows(std::string_view name, uint64_t first, uint64_t count,
                                          uint64_t width) const {
  const GridView* v = find(name);
  if (!v) return missing(name);
  if (v->has_ids) return base::error("grid_sparse: " + str(name) + " holds a row subset, not a matrix");
  // Refusing count 0 here lets the code below use count - 1, and testing first before the
  // subtraction keeps v->rows - first from wrapping.
  if (width != v->row_bytes || count == 0 || first > v->rows || count > v->rows - first) {
    return base::error("grid_range: " + str(name) + ": rows [" + n2s(first) + ", +" + n2s(count) + ") x " +
                       n2s(width) + " B of a [" + n2s(v->rows) + " x " + n2s(v->row_bytes) + " B] value");
  }
  const uint64_t end = first + count;
  if (v->form == ElemForm::Bf16e4) {
    Bf16e4Operand e4{count, v->row_bytes / 2, {}};
    uint64_t at = 0;
    for (const RunBlock& b : grid_items_to_views(*v)) {
      // Each frame touched is entered whole, with the window of its own rows. Frames of 4 rows
      // with first 3 and count 4 give rows [3, 4) of the first frame and [0, 3) of the second.
      const uint64_t lo = std::max(first, at), hi = std::min(end, at + b.rows);
      if (lo < hi) {
        auto w = compute_base::bf16e4_frame_width(b.bytes.data(), b.bytes.size());
        e4.entries.push_back({b.bytes, w.ok() ? w.value() : 0, lo - at, hi - at});
      }
      at += b.rows;
    }
    return TensorView(GemmOperand(std::in_place_type<Bf16e4Operand>, std::move(e4)));
  }
  if (v->runs.empty()) {
    const uint64_t from = first * v->stride;
    // The last row adds row_bytes, not a stride, as padding after it need not exist: 3 rows of 6
    // bytes at stride 8 span 22 bytes.
    const uint64_t len = count == 0 ? 0 : (count - 1) * v->stride + v->row_bytes;
    return TensorView(GemmOperand(std::in_place_type<GridOperand>,
                       GridOperand{count, v->row_bytes, v->stride, v->bytes.subspan(from, len)}));
  }
  RunsOperand out{count, v->row_bytes, v->stride, {}};
  for (const RunEntry& r : v->runs) {
    const uint64_t lo = std::max(first, r.first_row), hi = std::min(end, r.first_row + r.rows);
    if (lo >= hi) continue;
    const uint64_t from = (lo - r.first_row) * v->stride;
    const uint64_t len = (hi - lo - 1) * v->stride + v->row_bytes;
    out.runs.push_back({r.bytes.subspan(from, len), lo - first, hi - lo});
  }
  // Rows inside one run are one strided block.
  if (out.runs.size() == 1) {
    return TensorView(GemmOperand(std::in_place_type<GridOperand>, GridOperand{count, v->row_bytes, v->stride, out.runs[0].bytes}));
  }
  return TensorView(GemmOperand(std::in_place_type<RunsOperand>, std::move(out)));
}

base::Result<GemmOperand> WeightReader::operand(std::string_view name) const {
  auto view = matrix(name);
  if (!view.ok()) return base::error(view.take_error());
  return cell_view_read(view.value());
}

// Moves the slice into a counted buffer, so the bytes live as long as someone holds the pointer.
base::Result<std::shared_ptr<const std::vector<uint8_t>>> WeightReader::shared_slice(std::string_view name,
                                                                                     uint64_t offset,
                                                                                     uint64_t len) const {
  auto bytes = slice(name, offset, len);
  if (!bytes.ok()) return base::error(bytes.take_error());
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes).value());
}

base::Status SingleRankTransport::exchange(std::string_view kind) const {
  return base::error("fwd_run_tp: the " + str(kind) + " exchange with no TP window (a session of one rank never exchanges)");
}

// The byte count alone tells the element type: for n = 4, 8 bytes are read as bf16 and 16 as f32,
// and other sizes are refused. With n = 0 an empty tensor gives an empty result.
base::Result<std::vector<float>> small_tensor_f32(const WeightReader& reader, std::string_view name, uint64_t n) {
  auto bytes = reader.view(name);
  if (!bytes.ok()) return base::error(bytes.take_error());
  const std::vector<uint8_t>& b = bytes.value();
  std::vector<float> out(n);
  if (n <= b.size() / 2 && b.size() == 2 * n) {
    for (uint64_t i = 0; i < n; ++i) {
      out[i] = bf16_to_f32(b.data() + 2 * i);
    }
    return out;
  }
  if (n <= b.size() / 4 && b.size() == 4 * n) {
    if (n) std::memcpy(out.data(), b.data(), 4 * n);
    return out;
  }
  return base::error("small_shape: " + str(name) + " holds " + n2s(b.size()) + " B, not " + n2s(n) +
                     " bf16 / f32 elements");
}

// An uncut selection reads one tensor of n x total values. A cut one reads a tensor per group and
// joins them in group order: n = 3 with groups [1, 3) gives 6 floats, from groups 1 and 2. One
// refused group refuses the whole read.
base::Result<std::vector<float>> tensor_rows_f32(const RowGroupSel& sel, const WeightReader& reader,
                                                 std::string_view name, uint64_t n) {
  if (!sel.cut) {
    // The bound leaves room for 4 bytes an element, so byte counts formed from n x total cannot
    // wrap either; a total of 0 skips the division.
    if (sel.total != 0 && n > UINT64_MAX / 4 / sel.total) {
      return base::error("small_shape: " + str(name) + ": " + n2s(n) + " x " + n2s(sel.total) + " elements overflow");
    }
    return small_tensor_f32(reader, name, n * sel.total);
  }
  std::vector<float> out;
  for (uint64_t g = sel.first; g < sel.last; ++g) {
    auto part = small_tensor_f32(reader, group_name(name, g), n);
    if (!part.ok()) return base::error(part.take_error());
    out.insert(out.end(), part.value().begin(), part.value().end());
  }
  return out;
}

}  // namespace moe_compute::kernels
