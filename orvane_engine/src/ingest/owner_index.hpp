// Which of r owners holds index i of a range of n indices cut into p equal
// parts, the parts dealt out to the owners in contiguous blocks of p / r.
//
// Pure arithmetic; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace orvane_engine::ingest {

// ((i * p / n + 1) * r - 1) / p in wrapping u64 arithmetic, in that order;
// nullopt unless i < n, n, p and r are non-zero and p divides n.
constexpr std::optional<uint64_t> tp_owner(uint64_t i, uint64_t n, uint64_t p, uint64_t r) noexcept {
  if (n == 0 || p == 0 || r == 0 || i >= n || n % p != 0) return std::nullopt;
  const uint64_t part = i * p / n;
  return ((part + 1) * r - 1) / p;
}

}  // namespace orvane_engine::ingest
