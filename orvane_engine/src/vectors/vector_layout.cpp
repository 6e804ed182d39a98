#include "orvane_engine/src/vectors/vector_layout.hpp"

#include <algorithm>
#include <cstring>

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
  // Line 0 holds components 0-11 from byte 16, each later line 14 more from
  // byte 8; the bytes are little-endian floats, copied line by line.
  const uint8_t* base = lines.data();
  const uint64_t first = dims < 12 ? dims : 12;
  std::memcpy(out, base + 16, 4 * first);
  uint64_t i = 12, line = 1;
  // Whole lines by a copy of fixed size, which the compiler lays out as a
  // few moves instead of a call per line.
  for (; i + 14 <= dims; i += 14, ++line) std::memcpy(out + i, base + 64 * line + 8, 4 * 14);
  if (i < dims) std::memcpy(out + i, base + 64 * line + 8, 4 * (dims - i));
}

}  // namespace orvane_engine::vectors
