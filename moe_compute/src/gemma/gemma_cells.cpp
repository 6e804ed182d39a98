/*
 * Finds tensors and experts in one borrowed binary and hands them out as copied bytes, matrix
 * views or expert slices. open reads the index and the item list; after that a name becomes an
 * item number, find turns the item into an object position, and cell opens the object there. The
 * embedding tensor may be split into row groups over consecutive items, and then it takes its own
 * path through slice, shape and matrix. The data is held as a span and not copied, so it must
 * outlive the reader.
 */
#include "moe_compute/src/gemma/gemma_cells.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/src/panic.hpp"
#include "moe_compute/src/kernels/kernel_util.hpp"
#include "moe_compute/src/gemma/gemma_geometry.hpp"

namespace moe_compute::gemma {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }
std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }
constexpr std::string_view kEmbed = "token_embd.weight";

}  // namespace

base::Result<CellReader> CellReader::open(std::span<const uint8_t> data, std::span<const uint64_t> map_words,
                                          std::span<const uint8_t> items, std::optional<RowGroups> groups) {
  CellReader r;
  r.data_ = data;
  // The index words are copied to the heap behind a shared pointer, so the byte span made from
  // them does not depend on the caller's buffer, and copies of the reader share one block.
  r.words_ = std::make_shared<std::vector<uint64_t>>(map_words.begin(), map_words.end());
  const std::span<const uint8_t> index(reinterpret_cast<const uint8_t*>(r.words_->data()), r.words_->size() * 8);
  auto read = kernels::bin_cells_read(data.size(), index, items);
  if (!read.ok()) return base::error(read.take_error());
  r.read_ = std::move(read).value();
  r.groups_ = groups;
  return r;
}

std::string CellReader::name() {
  return "BinCells: one call's CELL read, borrowed from the engine's resource binary (the product door, no hold)";
}

// Binary search, so the items must be ascending. The position found is also the object number:
// with items 3, 7, 9, item 7 is object 1 and item 8 is absent.
std::optional<uint64_t> CellReader::find(uint64_t item) const {
  const auto& it = read_.items;
  const auto at = std::lower_bound(it.begin(), it.end(), item);
  if (at == it.end() || *at != item) return std::nullopt;
  return static_cast<uint64_t>(at - it.begin());
}

bool CellReader::grouped(std::string_view name) const { return groups_.has_value() && name == kEmbed; }

// A name that maps to no item and an item left out of this read get different refusals, so the
// caller can tell a wrong name from an incomplete read.
base::Result<uint64_t> CellReader::lookup(std::string_view name) const {
  const auto item = item_of_name(name);
  if (!item) return base::error("bin_cells: " + quoted(name) + " is not a backbone tensor");
  const auto o = find(*item);
  if (!o) return base::error("bin_cells: " + quoted(name) + " (item " + n2s(*item) + ") is not in this call's read");
  return *o;
}

base::Result<kernels::CellView> CellReader::cell(uint64_t o, uint64_t s) const {
  return kernels::cell_view_object(*read_.view, data_.data(), data_.size(), o, s);
}

// The rows are packed end to end, row r starting at r * row_bytes, in a buffer the caller owns.
base::Result<std::vector<uint8_t>> CellReader::view(std::string_view name) const {
  if (grouped(name)) {
    return base::error("bin_cells: " + quoted(name) +
                       " is row-grouped; read it by view (the head) or by slice (the embed)");
  }
  auto o = lookup(name);
  if (!o.ok()) return base::error(o.take_error());
  auto c = cell(o.value(), 0);
  if (!c.ok()) return base::error(c.take_error());
  const kernels::CellView& cv = c.value();
  std::vector<uint8_t> out(cv.rows * cv.row_bytes);
  for (uint64_t r = 0; r < cv.rows; ++r) kernels::cell_row_copy(cv, r, out.data() + r * cv.row_bytes, cv.row_bytes);
  return out;
}

// Offset and length count bytes of the tensor as if its rows lay packed one after another. An
// ungrouped tensor has its whole range checked up front; a grouped one is checked row by row,
// because its groups are opened only as the range reaches them.
base::Result<std::vector<uint8_t>> CellReader::slice(std::string_view name, uint64_t offset, uint64_t len) const {
  if (!grouped(name)) {
    // The bytes of the whole tensor, assembled only for the rows the range touches.
    auto o = lookup(name);
    if (!o.ok()) return base::error(o.take_error());
    auto c = cell(o.value(), 0);
    if (!c.ok()) return base::error(c.take_error());
    const kernels::CellView& cv = c.value();
    const uint64_t total = cv.rows * cv.row_bytes;
    uint64_t end = 0;
    // The overflow test must come first, or a wrapped end could pass as being in range.
    if (__builtin_add_overflow(offset, len, &end) || end > total) {
      return base::error("bin_cells: slice of " + quoted(name) + " past its " + n2s(total) + " B");
    }
    std::vector<uint8_t> out(len);
    std::vector<uint8_t> row(cv.row_bytes);
    for (uint64_t p = offset; p < end;) {
      // Each pass copies one row's part of the range. With rows of 100 B, offset 250 and length
      // 120, it takes 50 B from row 2 at byte 50, then 70 B from row 3. Zero row bytes never reach
      // the division: the total is then 0 and the loop has nothing to do.
      const uint64_t r = p / cv.row_bytes, from = p % cv.row_bytes, take = std::min(cv.row_bytes - from, end - p);
      kernels::cell_row_copy(cv, r, row.data(), cv.row_bytes);
      std::memcpy(out.data() + (p - offset), row.data() + from, take);
      p += take;
    }
    return out;
  }
  const RowGroups& g = *groups_;
  const auto first = find(g.first);
  if (!first) return base::error("bin_cells: no " + quoted(name) + " group in this call's read");
  auto c0 = cell(*first, 0);
  if (!c0.ok()) return base::error(c0.take_error());
  // The first group's row size is the measure for turning byte offsets into rows, which is why
  // every later group is compared with it.
  const uint64_t row_bytes = c0.value().row_bytes;
  // The triple is the caller's: zero rows a group is refused, not divided by.
  if (row_bytes == 0 || g.rows == 0) return base::error("bin_cells: row groups of zero rows or zero row bytes");
  std::vector<uint8_t> out;
  out.reserve(len);
  std::vector<uint8_t> row(row_bytes);
  uint64_t p = offset;
  while (out.size() < len) {
    // With first item 5 and 1000 rows a group, row 2300 is row 300 of item 7.
    const uint64_t r = p / row_bytes, item = g.first + r / g.rows, in_group = r % g.rows;
    const auto o = find(item);
    if (!o) return base::error("bin_cells: " + quoted(name) + " (item " + n2s(item) + ") is not in this call's read");
    auto c = cell(*o, 0);
    if (!c.ok()) return base::error(c.take_error());
    // The triple is the caller's: a group holding fewer rows than it says
    // (the last one, or a range past the end), or rows of another size than
    // the first group's, is refused, never read past.
    if (in_group >= c.value().rows) {
      return base::error("bin_cells: " + quoted(name) + " row " + n2s(r) + " is row " + n2s(in_group) +
                         " of item " + n2s(item) + ", which holds " + n2s(c.value().rows));
    }
    if (c.value().row_bytes != row_bytes) {
      return base::error("bin_cells: " + quoted(name) + " item " + n2s(item) + " has rows of " +
                         n2s(c.value().row_bytes) + " B, the first group " + n2s(row_bytes) + " B");
    }
    kernels::cell_row_copy(c.value(), in_group, row.data(), row_bytes);
    const uint64_t from = p % row_bytes, take = std::min(row_bytes - from, len - out.size());
    out.insert(out.end(), row.begin() + from, row.begin() + from + take);
    p += take;
  }
  return out;
}

// Every failure to find or open the tensor becomes nullopt, so the reason is lost here; lookup or
// view gives it as text.
std::optional<CellShape> CellReader::shape(std::string_view name) const {
  CellShape s;
  if (grouped(name)) {
    const auto first = find(groups_->first);
    if (!first) return std::nullopt;
    auto gv = kernels::cell_groups_read(*read_.view, data_.data(), data_.size(), *first, groups_->count, groups_->rows);
    if (!gv.ok()) return std::nullopt;
    const kernels::CellView& c0 = gv.value().groups.front();
    // Checked before dims[0] is replaced, since the row count needs a first dimension to go into.
    if (c0.rank == 0 || c0.rank > 4) base::panic("bin_cells: a row-grouped shape of rank " + n2s(c0.rank));
    s.dims = c0.dims;
    // The other dimensions, the rank and the type come from the first group; only the row count
    // and the bytes cover the whole tensor.
    s.dims[0] = gv.value().total_rows;
    s.rank = c0.rank;
    s.type = c0.type;
    s.bytes = gv.value().total_rows * c0.row_bytes;
    return s;
  }
  auto o = lookup(name);
  if (!o.ok()) return std::nullopt;
  auto c = cell(o.value(), 0);
  if (!c.ok()) return std::nullopt;
  s.dims = c.value().dims;
  s.rank = c.value().rank;
  s.type = c.value().type;
  s.bytes = c.value().rows * c.value().row_bytes;
  return s;
}

// Resolves a name to object positions without opening a cell; view_of does that later. The
// positions belong to this reader's item list and mean nothing to a reader opened with other
// items.
base::Result<MatrixRef> CellReader::matrix(std::string_view name) const {
  if (name == kEmbed) {
    if (groups_) {
      const auto first = find(groups_->first);
      // A zero count would wrap the subtraction, so it counts as missing and is refused.
      const auto last = groups_->count == 0 ? std::nullopt : find(groups_->first + groups_->count - 1);
      // Items ascend strictly, so the first and the last in place means all between.
      if (!first || !last || *last - *first + 1 != groups_->count) {
        return base::error("bin_cells: " + quoted(name) + "'s " + n2s(groups_->count) +
                           " row groups are not all in this call's read");
      }
      return MatrixRef{true, *first, groups_->count, groups_->rows};
    }
  }
  auto o = lookup(name);
  if (!o.ok()) return base::error(o.take_error());
  return MatrixRef{false, o.value(), 1, 0};
}

// A grouped reference opens all its groups in one call, and the view keeps per_object, the rows a
// full group holds.
base::Result<kernels::MatrixView> CellReader::view_of(const MatrixRef& ref) const {
  kernels::MatrixView v;
  if (!ref.groups) {
    auto c = cell(ref.object, 0);
    if (!c.ok()) return base::error(c.take_error());
    v.form = kernels::MatrixView::Form::Cells;
    v.cell = std::move(c).value();
    return v;
  }
  auto g = kernels::cell_groups_read(*read_.view, data_.data(), data_.size(), ref.object, ref.count, ref.per_object);
  if (!g.ok()) return base::error(g.take_error());
  v.form = kernels::MatrixView::Form::Groups;
  v.groups = std::move(g).value();
  v.per_object = ref.per_object;
  return v;
}

base::Result<kernels::MatrixView> CellReader::rows(std::string_view name, uint64_t first, uint64_t count,
                                          uint64_t row_bytes) const {
  uint64_t off = 0, len = 0;
  // Both products are checked because a wrapped offset or length could name a valid but wrong
  // range in slice.
  if (__builtin_mul_overflow(first, row_bytes, &off) || __builtin_mul_overflow(count, row_bytes, &len)) {
    return base::error("bin_cells: slice of " + quoted(name) + " past its bounds");
  }
  auto s = slice(name, off, len);
  if (!s.ok()) return base::error(s.take_error());
  kernels::MatrixView v;
  v.form = kernels::MatrixView::Form::Flat;
  // The view owns the copied bytes through this pointer, and flat points into them. The vector
  // goes behind the pointer first, so the span is taken from its final place.
  v.owner = std::make_shared<const std::vector<uint8_t>>(std::move(s).value());
  v.flat = std::span<const uint8_t>(*v.owner);
  return v;
}

// Slices come back in the order asked, and an expert listed twice gets two. The first one that is
// missing or failed refuses the whole call, so a caller never gets a partial list.
base::Result<std::vector<ExpertSlice>> CellReader::group_slices(uint64_t layer,
                                                                std::span<const uint64_t> experts) const {
  std::vector<ExpertSlice> out;
  out.reserve(experts.size());
  for (uint64_t e : experts) {
    const uint64_t item = expert_item(layer, e);
    const auto o = find(item);
    if (!o) return base::error("bin_cells: `expert` (item " + n2s(item) + ") is not in this call's read");
    const auto& entry = read_.view->entries[*o];
    // An item can be listed in the read and still have no usable object; its state and detail go
    // into the text.
    if (!entry.present) {
      return base::error("bin_cells L" + n2s(layer) + " e" + n2s(e) + ": cell_object_failed: object " + n2s(*o) +
                         ", state " + n2s(entry.state) + ", detail " + n2s(entry.detail));
    }
    // Only the view and the object number are stored, so no expert bytes are copied here.
    out.push_back(ExpertSlice{read_.view, *o});
  }
  return out;
}

}  // namespace moe_compute::gemma
