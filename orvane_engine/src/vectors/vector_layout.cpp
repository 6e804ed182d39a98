#include "orvane_engine/src/vectors/vector_layout.hpp"

namespace orvane_engine::vectors {

RunBind run_binds_header(const uint8_t* header, std::span<const uint8_t> lines) noexcept {
  const RunHeaderView h = run_header_view(header);
  if (h.dtype != kDtypeF32 || h.dims == 0) return {true, 0};
  if (h.lines == 0 || lines.size() != 64 * uint64_t{h.lines}) return {true, 0};
  const uint64_t c = run_cells(h.dims);
  if (run_lines(h.dims) != h.lines) return {true, 0};
  for (uint64_t i = 0; i < h.lines; ++i) {
    const uint8_t* line = lines.data() + 64 * i;
    const uint64_t used = i + 1 < h.lines ? kCellsPerLine : c - kCellsPerLine * (h.lines - 1);
    if (line[0] != kKindCellLine || le16(line + 6) != i || le32(line + 2) != h.run_gen || line[1] != used) {
      return {true, i};
    }
  }
  if (le64(lines.data() + 8) != h.id) return {true, 0};
  return {false, 0};
}

void run_extract_floats(std::span<const uint8_t> lines, uint64_t dims, float* out) noexcept {
  const uint8_t* base = lines.data();
  const uint64_t first = dims < 12 ? dims : 12;
  for (uint64_t i = 0; i < first; ++i) out[i] = lef32(base + 16 + 4 * i);
  for (uint64_t i = 12; i < dims; ++i) {
    const uint64_t r = i - 12;
    out[i] = lef32(base + 64 * (1 + r / 14) + 8 + 4 * (r % 14));
  }
}

}  // namespace orvane_engine::vectors
