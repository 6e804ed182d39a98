// The SplitMix64 output function: the golden-ratio increment and the
// finaliser's three xor-shift-multiply rounds. Fixed forever: answers that
// depend on it are the same in every process and on every machine.
#pragma once

#include <cstdint>

namespace base {

inline constexpr uint64_t kSplitmixGamma = 0x9E3779B97F4A7C15ull;

// The finaliser alone.
constexpr uint64_t splitmix64_mix(uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The output for state `x`: the finaliser of x + gamma.
constexpr uint64_t splitmix64(uint64_t x) noexcept { return splitmix64_mix(x + kSplitmixGamma); }

// The generator: advances the state `s` by gamma and answers its output.
constexpr uint64_t splitmix64_next(uint64_t& s) noexcept { return splitmix64_mix(s += kSplitmixGamma); }

}  // namespace base
