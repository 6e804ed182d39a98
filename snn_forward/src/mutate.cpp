/*
 * Copies bit vectors with random flips or mixes two of them, one generator step per bit or per
 * byte, so the order of the loops is part of the result.
 */
#include "snn_forward/src/mutate.hpp"

#include <algorithm>

#include "base/src/panic.hpp"

namespace snn {

namespace {

class Xorshift64 {
 public:
  // A zero state would stay zero under every shift and XOR; setting the low bit rules it out.
  explicit Xorshift64(uint64_t seed) noexcept : x_(seed | 1) {}
  uint64_t step() noexcept {
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    return x_;
  }

 private:
  uint64_t x_;
};

constexpr uint64_t kStarMultiplier = 0x2545F4914F6CDD1Dull;

}  // namespace

void flip_bits(std::span<const uint8_t> bits, uint32_t rate, uint64_t seed, std::span<uint8_t> out) {
  if (out.size() != bits.size()) base::panic("flip_bits: output of the wrong size");
  std::copy(bits.begin(), bits.end(), out.begin());
  if (rate == 0) return;
  Xorshift64 gen(seed);
  for (auto& byte : out) {
    uint8_t flips = 0;
    for (int k = 0; k < 8; ++k) {
      // A draw is made for every bit, flipped or not. A rate of 250000 flips about one bit in
      // four, and 1000000 or more flips all.
      if ((gen.step() * kStarMultiplier) % 1000000 < rate) flips |= static_cast<uint8_t>(1u << k);
    }
    byte ^= flips;
  }
}

uint64_t blend_size(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  return std::min(a.size(), b.size());
}

void blend(std::span<const uint8_t> a, std::span<const uint8_t> b, uint64_t seed, std::span<uint8_t> out) {
  if (out.size() != blend_size(a, b)) base::panic("blend: output of the wrong size");
  Xorshift64 gen(seed);
  for (size_t i = 0; i < out.size(); ++i) out[i] = (gen.step() & 1) ? b[i] : a[i];
}

}  // namespace snn
