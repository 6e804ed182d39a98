// UTF-8 validation and little-endian word helpers used by the binding layer.
// Free of VM types so that unit tests can exercise them without a VM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace nif {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
inline bool utf8_valid(std::span<const uint8_t> bytes) noexcept {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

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
