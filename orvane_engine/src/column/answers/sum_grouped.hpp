// The column-backed grouped sum: the signed 128-bit sum of a value column
// per group, a row's group being its value in a group column modulo
// n_groups, read from the column store alone. A row whose group value or
// value is the empty value adds nothing; every other value adds as a signed
// 64-bit integer.
//
// Answers nothing (nil) when the store cannot stand for the shard: a failed
// precheck, either key without a usable value block of the current image,
// or no store file.
//
// Thread-safety: any thread; ranges run on the worker pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/column/column_gate.hpp"
#include "orvane_engine/src/store/column_map.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::column {

// A sum as its high 64 bits (signed) and low 64 bits.
struct GroupSum {
  int64_t high = 0;
  uint64_t low = 0;
  bool operator==(const GroupSum&) const = default;
};

// The refusal of n_groups above 2^24; nothing when it may run.
std::optional<std::string> sum_grouped_refusal(uint64_t n_groups);

// The sums over two usable value blocks of one store, read through `maps`;
// nothing when the store is gone. No freshness is judged. n_groups 0 panics.
io::IoResult<std::optional<std::vector<GroupSum>>> column_blocks_sum_grouped(const ColumnBlock& group,
                                                                             const ColumnBlock& value,
                                                                             uint64_t n_groups, store::ColumnMapCache& maps);

// n_groups 0 panics ("n_groups must be > 0"). REQUIRES: no refusal.
io::IoResult<std::optional<std::vector<GroupSum>>> column_backed_sum_grouped(store::ShardEngine& engine, uint64_t group_key,
                                                                             uint64_t value_key, uint64_t n_groups);

}  // namespace orvane_engine::column
