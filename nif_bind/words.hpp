// Little-endian word helpers used by the binding layer. Free of VM types so
// that unit tests can exercise them without a VM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nif {

// One value per whole 8-byte group, little-endian; a shorter tail is ignored.
inline std::vector<uint64_t> u64s_from_binary(std::span<const uint8_t> bytes) {
  std::vector<uint64_t> out(bytes.size() / 8);
  for (size_t i = 0; i < out.size(); ++i) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | bytes[i * 8 + static_cast<size_t>(k)];
    out[i] = v;
  }
  return out;
}

// Writes `values` as little-endian words into `out` (8 bytes each).
inline void store_u64s_le(std::span<const uint64_t> values, uint8_t* out) noexcept {
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t v = values[i];
    for (int k = 0; k < 8; ++k) {
      out[i * 8 + static_cast<size_t>(k)] = static_cast<uint8_t>(v);
      v >>= 8;
    }
  }
}

}  // namespace nif
