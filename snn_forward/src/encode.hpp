// Feature-hashing encoders: text trigrams, fixed-size event records, and
// bytes with their positions, each feature setting the bit (h mod n_bits) of
// a vector of n_bits div 8 bytes, h being its FNV-1a-64 hash.
//
// When n_bits is not a multiple of 8 the answer holds only the first
// 8 * (n_bits div 8) bits, and a feature that selects a bit at or above that
// position sets nothing: the answer keeps its length and nothing is written
// past it. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <span>

namespace snn {

// The widest vector the encoders make: 2^26 bits, an 8 MiB answer, far past
// any feature-hash width a network reads; a wider one is refused, as the
// answer would be sized by the number alone.
inline constexpr uint64_t kEncoderBitsMax = uint64_t{1} << 26;

// Answer size of encode/2, event_pack/3 and ingest_pack/2: n_bits div 8.
constexpr uint64_t encoder_size(uint64_t n_bits) noexcept { return n_bits / 8; }

// Each writes every byte of `out`, which must be encoder_size(n_bits) bytes
// (otherwise throws std::runtime_error).

// encode/2: the trigrams of " " + text (A-Z folded to a-z) + " "; an empty
// text hashes the two spaces once.
void encode(std::span<const uint8_t> text, uint64_t n_bits, std::span<uint8_t> out);

// event_pack/3: the first 5 bytes of every whole record of `stride` bytes;
// strides below 5 set nothing.
void event_pack(std::span<const uint8_t> events, uint64_t stride, uint64_t n_bits, std::span<uint8_t> out);

// ingest_pack/2: (j mod 256, (j div 256) mod 256, byte j) for every position j.
void ingest_pack(std::span<const uint8_t> bytes, uint64_t n_bits, std::span<uint8_t> out);

}  // namespace snn
