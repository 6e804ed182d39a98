// The CELL read as the model library sees it: one binary of 64-byte lines
// holding several stored objects, and a trailer of u64 words (the cells
// index) that says where every object's rows lie. The index is validated
// once, completely, before any weight byte is read; afterwards the views find
// rows by arithmetic alone.
//
// Both binaries belong to the caller and are read in place: every count,
// offset and length of the index is checked against the two lengths with
// arithmetic that refuses a wrapping product. The parsed view is immutable
// and shared read-only (its reference count is atomic).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/src/result.hpp"

namespace moe_compute::kernels {

inline constexpr uint64_t kCellLine = 64;
inline constexpr uint64_t kCellPayload = 56;

struct CellsView {
  struct Entry {
    bool present = false;
    uint64_t word = 0;  // present: the record's word offset
    uint64_t state = 0, detail = 0;
  };
  uint64_t data_len = 0;
  std::vector<Entry> entries;
  std::span<const uint8_t> index;  // borrowed trailer bytes

  uint64_t word(uint64_t i) const;
  uint64_t objects() const { return entries.size(); }
};

struct BinCells {
  std::vector<uint64_t> items;
  std::shared_ptr<const CellsView> view;
};

// `index` is the trailer: little-endian u64 words.
base::Result<BinCells> bin_cells_read(uint64_t data_len, std::span<const uint8_t> index,
                                      std::span<const uint8_t> item_bytes);

struct CellView {
  const uint8_t* data = nullptr;
  uint64_t data_len = 0;
  std::vector<uint64_t> blocks;  // {label, start line} pairs
  uint64_t run_base = 0, first_line = 0, rank = 0;
  std::array<uint64_t, 4> dims{};
  uint64_t rows = 0, row_bytes = 0, lines_per_row = 0;
  uint32_t type = 0;
};

base::Result<CellView> cell_view_object(const CellsView& view, const uint8_t* data, uint64_t data_len, uint64_t o,
                                        uint64_t s);

struct GroupsView {
  uint64_t first = 0, count = 0, total_rows = 0, row_bytes = 0;
  uint32_t type = 0;
  std::vector<CellView> groups;
};

base::Result<GroupsView> cell_groups_read(const CellsView& view, const uint8_t* data, uint64_t data_len, uint64_t g,
                                          uint64_t q, uint64_t rows_per_group);

// Walks the lines [line, end) of a cell view, block run by block run.
struct CellCursor {
  const CellView* cell = nullptr;
  uint64_t line = 0, end = 0, block = 0;
};

// A cursor over rows [first, end) of a cell view (panics past its rows).
CellCursor cell_cursor(const CellView& cell, uint64_t first_row, uint64_t end_row);

// The next maximal run of contiguous lines, or none at the end. Bytes
// outside the data are a bounds failure (panic).
std::optional<std::span<const uint8_t>> cell_row_slice(CellCursor& c);

}  // namespace moe_compute::kernels
