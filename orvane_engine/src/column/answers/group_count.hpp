// The column-backed group count: how many rows fall into each of n_groups
// groups, a row's group number built from the values of one or more
// registered columns, read from the column store alone.
//
// Each spec {key, low, stride, cap} gives a digit min(v - low, cap) (0 when
// v < low) of its column's value v; the group number is the sum of digit x
// stride over the specs, wrapping modulo 2^64. A row with the empty value in
// any spec's column is not counted; a group number at or above n_groups is
// dropped. Rows past n in the last container are never counted, and a
// container of the first spec's column that is no data line (family 0xD)
// drops its seven rows.
//
// Answers nothing (nil) when the store cannot stand for the shard: n_groups
// 0, no specs, a failed precheck, any key without a usable value block of
// the current image, or no store file.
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

struct GroupSpec {
  uint64_t key = 0;
  uint64_t low = 0;
  uint64_t stride = 0;
  uint64_t cap = 0;
};

// The refusal of a group count no answer allocates for (n_groups above
// 2^24, more than 64 specs); nothing when it may run.
std::optional<std::string> group_count_refusal(uint64_t n_specs, uint64_t n_groups);

// The group number of a row whose spec columns hold `values`.
uint64_t group_number(const std::vector<GroupSpec>& specs, const uint64_t* values);

// The count over usable value blocks of one store, blocks[i] the column of
// specs[i], read through `maps`; nothing when the store is gone. No
// freshness is judged. REQUIRES: as below, and one block per digit rule.
io::IoResult<std::optional<std::vector<uint64_t>>> column_blocks_group_count(const std::vector<ColumnBlock>& blocks,
                                                                             const std::vector<GroupSpec>& specs,
                                                                             uint64_t n_groups, store::ColumnMapCache& maps);

// REQUIRES: group_count_refusal(specs.size(), n_groups) is nothing.
io::IoResult<std::optional<std::vector<uint64_t>>> column_backed_group_count(store::ShardEngine& engine,
                                                                             const std::vector<GroupSpec>& specs,
                                                                             uint64_t n_groups);

}  // namespace orvane_engine::column
