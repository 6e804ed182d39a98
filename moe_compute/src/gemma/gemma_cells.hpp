// The weight reader of one Gemma step over that step's CELL read: finds a
// weight by its name (the item numbering of gemma_geometry), answers it as
// bytes, a byte range, a shape, a matrix reference or, for the experts of a
// layer, one cell object per expert.
//
// The data binary is borrowed for the call and read in place; only the map
// words are owned (the parsed index points into them). Operations are const
// and safe to call from the step's Fan jobs at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/kernels/cells_read.hpp"
#include "moe_compute/src/kernels/matrix_view.hpp"

namespace moe_compute::gemma {

// The row groups of the embedding in this read: `count` items from `first`,
// `rows` rows each.
struct RowGroups {
  uint64_t first = 0, count = 0, rows = 0;
};

struct CellShape {
  std::array<uint64_t, 4> dims{};
  uint64_t rank = 0;
  uint32_t type = 0;
  uint64_t bytes = 0;
};

// Cells: one object; Groups: objects [first, first + count).
struct MatrixRef {
  bool groups = false;
  uint64_t object = 0, count = 1, per_object = 0;
};

// One expert of a group read: its object (sub 0 gate/up, sub 1 down).
struct ExpertSlice {
  std::shared_ptr<const kernels::CellsView> handle;
  uint64_t object = 0;
};

class CellReader {
 public:
  // Parses the read; the map words are copied in, data and items borrowed.
  static base::Result<CellReader> open(std::span<const uint8_t> data, std::span<const uint64_t> map_words,
                                       std::span<const uint8_t> items, std::optional<RowGroups> groups);

  base::Result<std::vector<uint8_t>> view(std::string_view name) const;
  base::Result<std::vector<uint8_t>> slice(std::string_view name, uint64_t offset, uint64_t len) const;
  std::optional<CellShape> shape(std::string_view name) const;
  base::Result<MatrixRef> matrix(std::string_view name) const;
  // Bytes [first * row_bytes, + count * row_bytes) as a shared Flat view.
  base::Result<kernels::MatrixView> rows(std::string_view name, uint64_t first, uint64_t count, uint64_t row_bytes) const;
  base::Result<std::vector<ExpertSlice>> group_slices(uint64_t layer, std::span<const uint64_t> experts) const;
  bool borrowed() const { return true; }
  static std::string name();

  // Sub-view s of object o.
  base::Result<kernels::CellView> cell(uint64_t o, uint64_t s) const;
  // The matrix a reference names.
  base::Result<kernels::MatrixView> view_of(const MatrixRef& ref) const;

 private:
  CellReader() = default;
  base::Result<uint64_t> lookup(std::string_view name) const;
  std::optional<uint64_t> find(uint64_t item) const;
  bool grouped(std::string_view name) const;

  std::span<const uint8_t> data_;
  std::shared_ptr<std::vector<uint64_t>> words_;
  kernels::BinCells read_;
  std::optional<RowGroups> groups_;
};

}  // namespace moe_compute::gemma
