/*
 * Parses a word index describing objects stored as fixed-size lines in a data buffer, then hands
 * out byte slices of their rows. bin_cells_read walks and checks the whole index once;
 * cell_view_object and cell_groups_read then build per-object views from the checked records.
 * cell_cursor turns a row range into a line range, and repeated cell_row_slice calls consume it
 * one contiguous run at a time. The later steps lean on the bounds proved by the first, so a view
 * must be used with a buffer of the length it was parsed for.
 */
#include "moe_compute/src/kernels/cells_read.hpp"

#include <cstring>
#include <string>

#include "base/src/panic.hpp"

namespace moe_compute::kernels {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }

base::Error invalid(const std::string& inner) { return base::error("cell_map_invalid: " + inner); }

// Rounds up by testing the remainder, since adding kCellPayload - 1 first could wrap for a huge
// row_bytes.
uint64_t lines_per_row(uint64_t row_bytes) { return row_bytes / kCellPayload + (row_bytes % kCellPayload != 0); }

}  // namespace

uint64_t CellsView::word(uint64_t i) const {
  // Comparing i with the word count keeps 8 * i below from wrapping. The memcpy then reads the
  // word whatever the alignment of the index bytes.
  if (i >= index.size() / 8) base::panic("cells: word " + n2s(i) + " past an index of " + n2s(index.size() / 8));
  uint64_t v;
  std::memcpy(&v, index.data() + 8 * i, 8);
  return v;
}

// The index starts with a version word and an object count. Each object has five header words
// (state, detail, run_base, sub count, block count), then nine words per sub and two per block.
// Structural errors are reported before item mismatches, and those before objects that failed
// their read.
base::Result<BinCells> bin_cells_read(uint64_t data_len, std::span<const uint8_t> index,
                                      std::span<const uint8_t> item_bytes) {
  if (item_bytes.size() % 8 != 0) {
    return base::error("items: " + n2s(item_bytes.size()) + " B is not a whole number of u64-LE words");
  }
  BinCells out;
  out.items.resize(item_bytes.size() / 8);
  if (!item_bytes.empty()) std::memcpy(out.items.data(), item_bytes.data(), item_bytes.size());
  if (index.size() % 8 != 0) {
    return invalid("index: " + n2s(index.size()) + " B is not a whole number of u64-LE words");
  }
  auto view = std::make_shared<CellsView>();
  view->data_len = data_len;
  view->index = index;
  const uint64_t words = index.size() / 8;
  const CellsView& v = *view;
  if (words < 2 || v.word(0) != 1) {
    return invalid(std::string("version ") + (words == 0 ? "None" : "Some(" + n2s(v.word(0)) + ")") +
                   ", this view reads 1");
  }
  const uint64_t n = v.word(1);
  uint64_t w = 2;
  for (uint64_t o = 0; o < n; ++o) {
    // The count n comes from the index and sizes no allocation; an inflated one stops at the first
    // header that does not fit. Testing w > words first keeps the subtraction from wrapping.
    if (w > words || words - w < 5) return invalid("object " + n2s(o) + "'s header past the map");
    const uint64_t state = v.word(w), detail = v.word(w + 1), run_base = v.word(w + 2), subs = v.word(w + 3),
                   blocks = v.word(w + 4);
    // A failed object is its five header words alone. Nonzero counts would announce records that
    // the walk does not step over, so they are refused. The entry is kept so that entries stay
    // numbered by object.
    if (state != 1) {
      if (subs != 0 || blocks != 0) {
        return invalid("object " + n2s(o) + " failed (state " + n2s(state) + ") yet names " + n2s(subs) +
                       " subs and " + n2s(blocks) + " blocks");
      }
      view->entries.push_back({false, w, state, detail});
      w += 5;
      continue;
    }
    if (run_base % kCellLine != 0 || subs == 0 || blocks == 0) {
      return invalid("object " + n2s(o) + ": " + n2s(subs) + " subs, " + n2s(blocks) + " blocks, run_base " +
                     n2s(run_base));
    }
    uint64_t sub_words = 0, block_words = 0, end = 0;
    // Computes where the record ends, with overflow checks because both counts come from the
    // index. An object at word 2 with 1 sub and 2 blocks ends at 2 + 5 + 9 + 4 = 20.
    if (__builtin_mul_overflow(subs, 9, &sub_words) || __builtin_add_overflow(w + 5, sub_words, &end)) {
      return invalid("object " + n2s(o) + ": sub count " + n2s(subs));
    }
    if (__builtin_mul_overflow(blocks, 2, &block_words) || __builtin_add_overflow(end, block_words, &end)) {
      return invalid("object " + n2s(o) + ": block count " + n2s(blocks));
    }
    // Past this check every word of the record is inside the index, so the reads below cannot make
    // word() panic.
    if (end > words) {
      return invalid("object " + n2s(o) + "'s record ends at word " + n2s(end) + ", the map has " + n2s(words));
    }
    uint64_t total = 0;
    for (uint64_t s = 0; s < subs; ++s) {
      const uint64_t at = w + 5 + 9 * s;
      const uint64_t rows = v.word(at + 1), row_bytes = v.word(at + 2), first = v.word(at + 3), rank = v.word(at + 4);
      const uint64_t dims[4] = {v.word(at + 5), v.word(at + 6), v.word(at + 7), v.word(at + 8)};
      bool dims_ok = rank >= 1 && rank <= 4;
      // Exactly the first rank dims must be nonzero: rank 2 accepts [3, 4, 0, 0] and refuses [3,
      // 0, 0, 0] and [3, 4, 1, 0].
      for (uint64_t d = 0; d < 4 && dims_ok; ++d) dims_ok = (d < rank) == (dims[d] != 0);
      if (!dims_ok) {
        return invalid("object " + n2s(o) + " sub " + n2s(s) + ": " + n2s(rank) + " dims [" + n2s(dims[0]) + ", " +
                       n2s(dims[1]) + ", " + n2s(dims[2]) + ", " + n2s(dims[3]) + "]");
      }
      uint64_t lines = 0, next = 0;
      // Subs share one run of data lines, so each must start at the line where the previous one
      // ended. Bounding rows times lines per row here lets cell_cursor multiply without checks.
      if (rows == 0 || row_bytes == 0 || __builtin_mul_overflow(rows, lines_per_row(row_bytes), &lines) ||
          first != total || __builtin_add_overflow(total, lines, &next)) {
        return invalid("object " + n2s(o) + " sub " + n2s(s) + ": rows " + n2s(rows) + ", row_bytes " +
                       n2s(row_bytes) + ", first line " + n2s(first) + " (expected " + n2s(total) + ")");
      }
      total = next;
    }
    const uint64_t bw = w + 5 + sub_words;
    for (uint64_t b = 0; b < blocks; ++b) {
      const uint64_t label = v.word(bw + 2 * b), start = v.word(bw + 2 * b + 1);
      // A block ends where the next one starts, and the last ends at total. With 10 lines, starts
      // 0, 4 and 10 give blocks of 4, 6 and 0 lines; an empty block is allowed.
      const uint64_t next = b + 1 < blocks ? v.word(bw + 2 * (b + 1) + 1) : total;
      if (start > next || next > total || (b == 0 && start != 0)) {
        return invalid("object " + n2s(o) + " block " + n2s(b) + ": data_before " + n2s(start) + ", next " +
                       n2s(next) + ", data lines " + n2s(total));
      }
      const uint64_t lines = next - start;
      uint64_t last = 0;
      // The end is (label + lines + 1) * kCellLine + run_base. The extra line matches the one
      // cell_row_slice skips ahead of a block's data: label 3 with 4 lines ends 8 lines past
      // run_base.
      if (__builtin_add_overflow(label, lines, &last) || __builtin_add_overflow(last, 1, &last) ||
          __builtin_mul_overflow(last, kCellLine, &last) || __builtin_add_overflow(last, run_base, &last) ||
          last > data_len) {
        return invalid("object " + n2s(o) + " block " + n2s(b) + " (label " + n2s(label) + ", " + n2s(lines) +
                       " lines) ends past the buffer (" + n2s(data_len) + " B)");
      }
    }
    view->entries.push_back({true, w, 1, detail});
    w = end;
  }
  if (w != words) return invalid(n2s(words - w) + " trailing words after " + n2s(n) + " objects");
  // Strict ascent also rules out duplicate items, and the equal count pairs items[o] with object
  // o.
  bool ascending = out.items.size() == n;
  for (size_t i = 1; ascending && i < out.items.size(); ++i) ascending = out.items[i] > out.items[i - 1];
  if (!ascending) {
    return base::error("bin_cells: " + n2s(out.items.size()) + " items for a " + n2s(n) +
                       "-object read, or items not strictly ascending");
  }
  for (uint64_t o = 0; o < n; ++o) {
    const auto& e = view->entries[o];
    if (!e.present) {
      return base::error("bin_cells: item " + n2s(out.items[o]) + " (object " + n2s(o) + ") failed its read: state " +
                         n2s(e.state) + ", detail " + n2s(e.detail));
    }
  }
  out.view = std::move(view);
  return out;
}

base::Result<CellView> cell_view_object(const CellsView& view, const uint8_t* data, uint64_t data_len, uint64_t o,
                                        uint64_t s) {
  // The block ends were checked against view.data_len, so a buffer of another length would void
  // those bounds.
  if (data_len != view.data_len) {
    return base::error("cell_view_mismatch: the index was parsed for " + n2s(view.data_len) + " B, the buffer has " +
                       n2s(data_len) + " B");
  }
  if (o >= view.objects()) return base::error("cell_view_range: object " + n2s(o) + " of " + n2s(view.objects()));
  const auto& e = view.entries[o];
  if (!e.present) {
    return base::error("cell_object_failed: object " + n2s(o) + ", state " + n2s(e.state) + ", detail " +
                       n2s(e.detail));
  }
  const uint64_t w = e.word, subs = view.word(w + 3), blocks = view.word(w + 4);
  if (s >= subs) {
    return base::error("cell_view_range: sub " + n2s(s) + " of " + n2s(subs) + " (object " + n2s(o) + ")");
  }
  const uint64_t at = w + 5 + 9 * s;
  CellView c;
  c.data = data;
  c.data_len = data_len;
  c.run_base = view.word(w + 2);
  c.type = static_cast<uint32_t>(view.word(at));
  c.rows = view.word(at + 1);
  c.row_bytes = view.word(at + 2);
  c.first_line = view.word(at + 3);
  c.rank = view.word(at + 4);
  for (int d = 0; d < 4; ++d) c.dims[d] = view.word(at + 5 + d);
  c.lines_per_row = lines_per_row(c.row_bytes);
  // The block list belongs to the object and is shared by its subs; first_line tells where this
  // sub lies within it.
  const uint64_t bw = w + 5 + 9 * subs;
  c.blocks.resize(2 * blocks);
  for (uint64_t i = 0; i < 2 * blocks; ++i) c.blocks[i] = view.word(bw + i);
  return c;
}

base::Result<GroupsView> cell_groups_read(const CellsView& view, const uint8_t* data, uint64_t data_len, uint64_t g,
                                          uint64_t q, uint64_t rows_per_group) {
  // Comparing q with the objects left after g avoids computing g + q, which could wrap.
  if (q == 0 || rows_per_group == 0 || g > view.objects() || q > view.objects() - g) {
    return base::error("cell_groups_shape: groups " + n2s(g) + "..+" + n2s(q) + " of a " + n2s(view.objects()) +
                       "-object read, " + n2s(rows_per_group) + " rows each");
  }
  GroupsView out;
  out.first = g;
  out.count = q;
  for (uint64_t i = 0; i < q; ++i) {
    auto c = cell_view_object(view, data, data_len, g + i, 0);
    if (!c.ok()) return base::error(c.take_error());
    const CellView& cv = c.value();
    if (i == 0) {
      out.row_bytes = cv.row_bytes;
      out.type = cv.type;
    }
    // Only the last group may be short: 10 rows at 4 per group come as 4, 4 and 2. Group 0 sets
    // the row size and type the others must match.
    const bool last = i + 1 == q;
    if (cv.row_bytes != out.row_bytes || cv.type != out.type || (!last && cv.rows != rows_per_group) ||
        (last && cv.rows > rows_per_group)) {
      return base::error("cell_groups_shape: group " + n2s(i) + " is " + n2s(cv.rows) + " rows x " +
                         n2s(cv.row_bytes) + " B (type " + n2s(cv.type) + "); group 0 " + n2s(out.row_bytes) +
                         " B (type " + n2s(out.type) + "); " + n2s(rows_per_group) + " rows per group");
    }
    out.total_rows += cv.rows;
    out.groups.push_back(std::move(c).value());
  }
  return out;
}

// The cursor keeps a pointer to the cell, so the cell must outlive it and stay in place. With
// first_line 6 and 2 lines per row, rows [1, 3) become lines [8, 12). An empty row range gives a
// cursor that yields nothing.
CellCursor cell_cursor(const CellView& cell, uint64_t first_row, uint64_t end_row) {
  if (first_row > end_row || end_row > cell.rows) {
    base::panic("cell_cursor: rows [" + n2s(first_row) + ", " + n2s(end_row) + ") of " + n2s(cell.rows));
  }
  // The index check bounded rows x lines_per_row, so these do not wrap.
  return CellCursor{&cell, cell.first_line + first_row * cell.lines_per_row,
                    cell.first_line + end_row * cell.lines_per_row, 0};
}

// Returns the longest run of lines inside one block and moves the cursor past it, or nullopt at
// the end. Lines [2, 9) with a block starting at 5 come as [2, 5) and [5, 9). Blocks need not end
// on row boundaries, so a row of several lines can be split between two slices. Slices hold whole
// lines of kCellLine bytes, not trimmed to row_bytes.
std::optional<std::span<const uint8_t>> cell_row_slice(CellCursor& cur) {
  const CellView& c = *cur.cell;
  if (cur.line >= cur.end) return std::nullopt;
  const uint64_t nblocks = c.blocks.size() / 2;
  auto start = [&](uint64_t b) { return c.blocks[2 * b + 1]; };
  while (cur.block + 1 < nblocks && start(cur.block + 1) <= cur.line) ++cur.block;
  uint64_t stop = cur.end;
  if (cur.block + 1 < nblocks && start(cur.block + 1) < stop) stop = start(cur.block + 1);
  const uint64_t label = c.blocks[2 * cur.block];
  uint64_t at = 0, len = 0;
  if (__builtin_add_overflow(cur.line, label, &at) || at < start(cur.block) ||
      __builtin_mul_overflow(at - start(cur.block), kCellLine, &at) || __builtin_add_overflow(at, c.run_base, &at) ||
      __builtin_add_overflow(at, kCellLine, &at) || __builtin_mul_overflow(stop - cur.line, kCellLine, &len) ||
      at > c.data_len || len > c.data_len - at) {
    base::panic("cell_row_slice: lines [" + n2s(cur.line) + ", " + n2s(stop) + ") pass the " + n2s(c.data_len) +
                " B data");
  }
  cur.line = stop;
  return std::span<const uint8_t>(c.data + at, len);
}

}  // namespace moe_compute::kernels
