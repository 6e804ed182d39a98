// The column-backed popcount: the set bits of one registered column, read
// from its block of the column store, with the column's row count n. Meant
// for bit columns (448 rows a data line); a value column is counted the
// same way over the same extent, every word whole (an empty value adds 64).
//
// The extent is the header and the ceil(n / 448) data lines in whole pages,
// cut at the block's and the file's end. Answers nothing (nil) for a failed
// precheck, a key without a usable block of the current image, or no store.
//
// Thread-safety: any thread; ranges run on the worker pool.
#pragma once

#include <cstdint>
#include <optional>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/column/column_gate.hpp"
#include "orvane_engine/src/store/column_map.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::column {

struct PopcountAnswer {
  uint64_t n = 0;
  uint64_t set_bits = 0;
  bool operator==(const PopcountAnswer&) const = default;
};

// The set bits of the seven words of every data line (family 0xD) among the
// whole containers of `len` bytes.
uint64_t column_words_popcount(const uint8_t* bytes, uint64_t len) noexcept;

io::IoResult<std::optional<PopcountAnswer>> column_backed_popcount(store::ShardEngine& engine, uint64_t key);

// The popcount over a usable block, read through `maps`; nothing when the
// store is gone. No freshness is judged.
io::IoResult<std::optional<PopcountAnswer>> column_block_popcount(const ColumnBlock& block, store::ColumnMapCache& maps);

}  // namespace orvane_engine::column
