// An independent bf16e4 frame writer for tests, written from the frame
// layout: the decoder under test never writes frames, so this is the oracle
// that the decoded rows must reproduce.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

namespace moe_compute_test {

// bf16 values row-major rows x cols; `width` the K-block width in columns (0:
// one block); version 1 needs width 0. The exponent table holds `table_size`
// (<= 16) of the exponents met first; every other element becomes a patch.
inline std::vector<uint8_t> e4_frame_write(const std::vector<uint16_t>& v, uint32_t rows, uint32_t cols,
                                           uint16_t width, uint8_t version, size_t table_size = 16) {
  std::array<uint8_t, 16> table{};
  size_t used = 0;
  for (uint16_t x : v) {
    const uint8_t e = (x >> 7) & 0xFF;
    if (std::find(table.begin(), table.begin() + used, e) == table.begin() + used && used < table_size) {
      table[used++] = e;
    }
  }
  const uint64_t units = (cols + 127) / 128;
  const uint64_t bu = (width > 0 && width < cols) ? width / 128 : units;
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint8_t>> patches;  // block, row, col, exp
  std::vector<uint8_t> out(64 + rows * units * 3 * 64, 0);
  std::memcpy(out.data(), table.data(), 16);
  std::memcpy(out.data() + 24, &cols, 4);
  std::memcpy(out.data() + 28, &rows, 4);
  out[32] = version;
  std::memcpy(out.data() + 34, &width, 2);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t u = 0; u < units; ++u) {
      const uint64_t b = u / bu, ub = std::min((b + 1) * bu, units) - b * bu;
      uint8_t* unit = out.data() + 64 * (1 + 3 * (b * bu * rows + ub * r + (u - b * bu)));
      for (uint64_t j = 0; j < 128 && u * 128 + j < cols; ++j) {
        const uint64_t c = u * 128 + j;
        const uint16_t x = v[r * cols + c];
        const uint8_t e = (x >> 7) & 0xFF;
        unit[j] = static_cast<uint8_t>(((x >> 15) << 7) | (x & 0x7F));
        auto at = std::find(table.begin(), table.begin() + used, e);
        uint8_t code = static_cast<uint8_t>(at - table.begin());
        if (at == table.begin() + used) {
          code = 0;
          patches.emplace_back(c / (bu * 128), r, c, e);
        }
        if (j < 64) {
          unit[128 + j] |= code;
        } else {
          unit[128 + j - 64] |= static_cast<uint8_t>(code << 4);
        }
      }
    }
  }
  std::sort(patches.begin(), patches.end());
  const uint64_t count = patches.size();
  std::memcpy(out.data() + 16, &count, 8);
  out.resize(out.size() + (count + 7) / 8 * 64, 0);
  uint8_t* p = out.data() + 64 + rows * units * 3 * 64;
  for (uint64_t i = 0; i < count; ++i) {
    const auto& [blk, r, c, e] = patches[i];
    (void)blk;
    const uint64_t w = r | (c << 24) | (static_cast<uint64_t>(e) << 56);
    std::memcpy(p + 8 * i, &w, 8);
  }
  return out;
}

}  // namespace moe_compute_test
