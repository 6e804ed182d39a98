// The CELL read on arbitrary trailers. The input is
//   byte 0      data lines (the data binary is 64 bytes a line, each byte
//               numbered so that where a row came from shows)
//   byte 1      low 6 bits: bytes of a cut line after them; bit 6: the
//               embedding is also read as row groups of the objects (byte 2
//               gives their rows); bit 7: the items are 1..n for the n
//               objects the trailer names, else
//   byte 2      item words that follow it (u64 each)
//   the rest    the trailer (u64 words; any length).
// A refusal is a text of the reader's own prefixes. A trailer the reader
// accepts is read without a panic: every row of every cell is assembled,
// and its bytes are where this harness's own reading of the trailer puts
// them (the line of block b holding line L is data line
// run_base / 64 + label + 1 + (L - start of b), its payload bytes 8..63);
// the groups read and the weight reader over the same read, row-grouped or
// not, answer or refuse with a text, never crash or panic.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/src/panic.hpp"
#include "fuzz/fuzz_support.hpp"
#include "moe_compute/src/kernels/cells_read.hpp"
#include "moe_compute/src/gemma/gemma_cells.hpp"
#include "moe_compute/src/gemma/gemma_geometry.hpp"

namespace mc = moe_compute;

namespace {

constexpr uint64_t kMaxAssembled = 1u << 22;  // bytes of rows assembled per input

uint64_t word_at(const std::vector<uint8_t>& index, uint64_t i) {
  uint64_t v = 0;
  for (int b = 7; b >= 0; --b) v = v << 8 | index[8 * i + b];
  return v;
}

bool known_refusal(const std::string& e) {
  for (const char* p : {"items: ", "cell_map_invalid: ", "bin_cells: ", "cell_view_", "cell_object_failed: ",
                        "cell_groups_shape: "}) {
    if (e.rfind(p, 0) == 0) return true;
  }
  return false;
}

// Where the harness finds line `line` of object `w`'s cell: the data offset.
uint64_t line_offset(const std::vector<uint8_t>& index, uint64_t w, uint64_t line) {
  const uint64_t run_base = word_at(index, w + 2), subs = word_at(index, w + 3), blocks = word_at(index, w + 4);
  const uint64_t bw = w + 5 + 9 * subs;
  uint64_t b = 0;
  while (b + 1 < blocks && word_at(index, bw + 2 * (b + 1) + 1) <= line) ++b;
  const uint64_t label = word_at(index, bw + 2 * b), start = word_at(index, bw + 2 * b + 1);
  return run_base + 64 * (label + 1 + line - start);
}

void check_cell(const std::vector<uint8_t>& index, const std::vector<uint8_t>& data, uint64_t w,
                const mc::kernels::CellView& c, uint64_t& budget) {
  FUZZ_CHECK(c.rows > 0 && c.row_bytes > 0 && c.lines_per_row * mc::kernels::kCellPayload >= c.row_bytes,
             "an accepted cell of " + std::to_string(c.rows) + " rows of " + std::to_string(c.row_bytes) + " B");
  std::vector<uint8_t> row(c.row_bytes);
  for (uint64_t r = 0; r < c.rows && budget >= c.row_bytes; ++r, budget -= c.row_bytes) {
    try {
      mc::kernels::cell_row_copy(c, r, row.data(), row.size());
    } catch (const base::Panic& p) {
      FUZZ_CHECK(false, std::string("a row of an accepted read panics: ") + p.what());
    }
    for (uint64_t k = 0; k < c.row_bytes; ++k) {
      const uint64_t at = line_offset(index, w, c.first_line + r * c.lines_per_row + k / mc::kernels::kCellPayload);
      const uint64_t byte = at + 8 + k % mc::kernels::kCellPayload;
      FUZZ_CHECK(byte < data.size(), "row byte " + std::to_string(k) + " lies past the data");
      FUZZ_CHECK(row[k] == data[byte], "row " + std::to_string(r) + " byte " + std::to_string(k) +
                                           " is not the one the trailer names");
    }
    const uint8_t* lines = mc::kernels::cell_row_lines(c, r);
    if (lines != nullptr) {
      FUZZ_CHECK(lines == data.data() + line_offset(index, w, c.first_line + r * c.lines_per_row),
                 "a contiguous row starts elsewhere");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size < 3) return 0;
  std::vector<uint8_t> data(64 * uint64_t{in[0]} + (in[1] & 63));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + i / 64);
  const bool implied = (in[1] & 0x80) != 0;
  size_t at = implied ? 2 : 3;
  std::vector<uint8_t> items;
  if (!implied) {
    const size_t n = std::min<size_t>(in[2] * size_t{8}, size - at);
    items.assign(in + at, in + at + n);
    at += n;
  }
  const std::vector<uint8_t> index(in + at, in + size);
  if (implied && index.size() >= 16) {
    const uint64_t n = std::min<uint64_t>(word_at(index, 1), 4096);
    for (uint64_t k = 1; k <= n; ++k) {
      for (int b = 0; b < 8; ++b) items.push_back(static_cast<uint8_t>(k >> (8 * b)));
    }
  }

  auto read = mc::kernels::bin_cells_read(data.size(), index, items);
  if (!read.ok()) {
    FUZZ_CHECK(known_refusal(read.error()), "refusal text: " + read.error());
    return 0;
  }
  const mc::kernels::CellsView& view = *read.value().view;
  FUZZ_CHECK(view.objects() == read.value().items.size(), "objects and items differ in number");
  uint64_t budget = kMaxAssembled;
  for (uint64_t o = 0; o < view.objects(); ++o) {
    const uint64_t w = view.entries[o].word, subs = word_at(index, w + 3);
    for (uint64_t s = 0; s < subs; ++s) {
      auto c = mc::kernels::cell_view_object(view, data.data(), data.size(), o, s);
      FUZZ_CHECK(c.ok(), "a cell of an accepted read is refused: " + c.error());
      check_cell(index, data, w, c.value(), budget);
    }
    auto past = mc::kernels::cell_view_object(view, data.data(), data.size(), o, subs);
    FUZZ_CHECK(!past.ok() && known_refusal(past.error()), "a sub past the object's");
  }
  auto past = mc::kernels::cell_view_object(view, data.data(), data.size(), view.objects(), 0);
  FUZZ_CHECK(!past.ok() && known_refusal(past.error()), "an object past the read's");

  if (view.objects() > 0) {
    auto c0 = mc::kernels::cell_view_object(view, data.data(), data.size(), 0, 0);
    auto groups = mc::kernels::cell_groups_read(view, data.data(), data.size(), 0, view.objects(), c0.value().rows);
    if (groups.ok()) {
      uint64_t total = 0;
      for (const mc::kernels::CellView& g : groups.value().groups) total += g.rows;
      FUZZ_CHECK(total == groups.value().total_rows, "the groups' rows do not add up");
    } else {
      FUZZ_CHECK(known_refusal(groups.error()), "groups refusal text: " + groups.error());
    }
  }

  // The weight reader over the same read: every named weight is answered or
  // refused with a text, as bytes, a shape and a matrix.
  std::vector<uint64_t> words(index.size() / 8);
  for (size_t i = 0; i < words.size(); ++i) words[i] = word_at(index, i);
  auto reader = mc::gemma::CellReader::open(data, words, items, std::nullopt);
  FUZZ_CHECK(reader.ok(), "the weight reader refuses a read bin_cells_read accepts: " + reader.error());
  const auto& names = mc::gemma::named_items();
  for (size_t k = 0; k < names.size() && budget > 0; ++k) {
    if (!mc::gemma::item_of_name(names[k])) continue;
    const auto shape = reader.value().shape(names[k]);
    if (shape && shape->bytes > budget) break;
    auto bytes = reader.value().view(names[k]);
    if (bytes.ok()) {
      FUZZ_CHECK(shape && shape->bytes == bytes.value().size(), "a view whose size is not its shape's");
      budget -= bytes.value().size();
      // A slice is the same bytes as the view's range, and one past the end is refused.
      const uint64_t total = shape->bytes, off = (k * 37) % (total + 1), len = (total - off) / 2;
      auto part = reader.value().slice(names[k], off, len);
      FUZZ_CHECK(part.ok() && std::equal(part.value().begin(), part.value().end(), bytes.value().begin() + off),
                 "a slice differs from the view's bytes");
      auto over = reader.value().slice(names[k], off, total - off + 1);
      FUZZ_CHECK(!over.ok() && known_refusal(over.error()), "a slice past the end");
    } else {
      FUZZ_CHECK(!shape && known_refusal(bytes.error()), "view refusal text: " + bytes.error());
    }
    auto m = reader.value().matrix(names[k]);
    if (!m.ok()) FUZZ_CHECK(known_refusal(m.error()), "matrix refusal text: " + m.error());
  }

  // The embedding read as row groups: the objects from the first item on,
  // `rows` rows each (the caller's triple: the read may not bear it out).
  // Every row range is the groups' rows in order, or a refusal.
  if ((in[1] & 0x40) != 0 && !read.value().items.empty()) {
    const uint64_t first = read.value().items[0], rows = 1 + in[2] % 8, count = view.objects();
    auto grouped = mc::gemma::CellReader::open(data, words, items, mc::gemma::RowGroups{first, count, rows});
    FUZZ_CHECK(grouped.ok(), "the grouped reader refuses: " + grouped.error());
    const std::string_view embed = "token_embd.weight";
    const auto shape = grouped.value().shape(embed);
    const uint64_t row_bytes = mc::kernels::cell_view_object(view, data.data(), data.size(), 0, 0).value().row_bytes;
    for (uint64_t r = 0; r < count * rows + 2 && budget >= row_bytes; ++r, budget -= row_bytes) {
      try {
        auto got = grouped.value().slice(embed, r * row_bytes, row_bytes);
        if (!got.ok()) {
          FUZZ_CHECK(known_refusal(got.error()), "grouped slice refusal text: " + got.error());
          continue;
        }
        FUZZ_CHECK(got.value().size() == row_bytes, "a grouped row of another size");
        if (shape) FUZZ_CHECK(r * row_bytes < shape->bytes, "a grouped row past the groups' rows is answered");
      } catch (const base::Panic& p) {
        FUZZ_CHECK(false, std::string("a grouped slice panics: ") + p.what());
      }
    }
    auto m = grouped.value().matrix(embed);
    if (m.ok()) {
      auto v = grouped.value().view_of(m.value());
      if (!v.ok()) FUZZ_CHECK(known_refusal(v.error()), "grouped view refusal text: " + v.error());
    } else {
      FUZZ_CHECK(known_refusal(m.error()), "grouped matrix refusal text: " + m.error());
    }
  }
  return 0;
}
