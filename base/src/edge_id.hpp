// The id of an edge container from its (source, destination, relation)
// triple. foldra writes it into the edges it folds and dravik finds the same
// containers by it, so the mix is fixed forever.
#pragma once

#include <cstdint>

namespace base {

constexpr uint64_t edge_id(uint64_t source, uint64_t destination, uint64_t relation) noexcept {
  const uint64_t rot = (destination << 32) | (destination >> 32);
  uint64_t x = (source * 0xFF51AFD7ED558CCDULL) ^ (rot * 0xC4CEB9FE1A85EC53ULL) ^
               (relation * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace base
