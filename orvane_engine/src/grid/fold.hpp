// The grid fold: counts and sums, over many column values at once, the 8-byte
// cells that satisfy one comparison with a constant, optionally only where a
// validity bitmap (itself a grid value) has a 1 bit. Every value is folded in
// place in lent run memory; nothing is copied out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_engine/src/grid/header_read.hpp"

namespace orvane_engine::grid {

struct FoldPair {
  uint64_t value = 0;
  uint64_t validity = 0;  // 0: no validity map
};

struct FoldSum {
  uint64_t count = 0;
  uint64_t low = 0, high = 0;  // the 128-bit sum, two's complement for signed ops
};

struct FoldOutcome {
  uint8_t code = 255;  // 255 folded, else a run state
  int64_t detail = 0;
};

struct FoldAnswer {
  FoldSum total;
  uint64_t folded = 0, not_folded = 0, cells = 0;  // values folded, not folded, cells examined
  std::vector<FoldOutcome> outcomes;               // one per pair
  uint64_t header_ns = 0, fold_ns = 0;
};

// Ops 0..5 GT GE LT LE EQ NE unsigned, 6..11 the same signed.
IoResult<FoldAnswer> grid_fold_cmp(std::span<store::ShardEngine* const> engines, std::span<const FoldPair> pairs,
                                   uint8_t op, uint64_t constant);

// The kernel over one value of n cells; `bitmap` may be null.
FoldSum grid_fold_values(const uint8_t* cells, uint64_t bytes, uint64_t n, const uint8_t* bitmap,
                         uint64_t bitmap_bytes, uint8_t op, uint64_t constant);

}  // namespace orvane_engine::grid
