// The Hamming distance of a stored code to a query: the differing bits over
// the first min(query length, 44) bytes, counted a 64-bit word at a time
// while whole words remain, then byte by byte.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace orvane_engine::vectors {

inline constexpr size_t kCodeLen = 44;

inline uint32_t code_distance(const uint8_t* code, std::span<const uint8_t> query) noexcept {
  const size_t len = query.size() < kCodeLen ? query.size() : kCodeLen;
  uint32_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, code + i, 8);
    std::memcpy(&b, query.data() + i, 8);
    bits += static_cast<uint32_t>(std::popcount(a ^ b));
  }
  for (; i < len; ++i) bits += static_cast<uint32_t>(std::popcount(static_cast<unsigned>(code[i] ^ query[i])));
  return bits;
}

}  // namespace orvane_engine::vectors
