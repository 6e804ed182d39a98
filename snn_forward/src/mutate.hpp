// Mutation and crossover of bit vectors, deterministic in their seed.
//
// The generator is xorshift64 (shifts 12, 25, 27) started at seed | 1, so
// seeds 2k and 2k + 1 give the same answers. Pure functions; safe on any
// thread.
#pragma once

#include <cstdint>
#include <span>

namespace snn {

// flip_bits/3: `out` (exactly bits.size() bytes) receives the bits with each
// bit, byte by byte from bit 0 up, flipped when the xorshift64* draw mod
// 1,000,000 is below `rate` (parts per million). Throws std::runtime_error
// for an output of the wrong size.
void flip_bits(std::span<const uint8_t> bits, uint32_t rate, uint64_t seed, std::span<uint8_t> out);

// Answer size of blend/3: min(|a|, |b|).
uint64_t blend_size(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// blend/3: byte i of `out` (exactly blend_size bytes) is b[i] when the low bit
// of the i+1-th generator state is 1, a[i] otherwise.
void blend(std::span<const uint8_t> a, std::span<const uint8_t> b, uint64_t seed, std::span<uint8_t> out);

}  // namespace snn
