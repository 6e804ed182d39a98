// What the column-backed group count, grouped sum and popcount share: the
// judgement of a key's block (usable, and built from the current arith
// image, so that a store a checkpoint left behind never answers for a moved
// image) and the mapped store their range tasks read in place.
//
// Thread-safety: any thread; the mapping is shared read-only by the tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "orvane_engine/src/column/column_gate.hpp"
#include "orvane_engine/src/store/column_map.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::column {

// The most groups a grouped answer counts or sums into.
inline constexpr uint64_t kColumnGroupsMax = 1ull << 24;
// The most group specs one group count combines.
inline constexpr uint64_t kGroupSpecsMax = 64;
// The per-task vectors of a grouped answer stay within this many bytes
// together: fewer tasks run when the groups are many.
inline constexpr uint64_t kGroupPartialBytes = 256ull << 20;

// The block of `key` when it can stand for the shard: nothing for no block,
// one that is not usable, one of another image than the current one, and
// (`values` set) a bit column. The gate's I/O error is the answer.
io_conveyor::IoResult<std::optional<ColumnBlock>> current_block(store::ShardEngine& engine, uint64_t key, bool values);

// The store at `path` mapped (kept in `maps`, a shard's cache): nothing
// when it is gone.
io_conveyor::IoResult<std::optional<store::ColumnMappingRef>> map_store(store::ColumnMapCache& maps, const std::string& path);

// Runs task(i, start, end) for every range of column_range_split(extent,
// tasks) on the worker pool; panics when a range was left unrun. Answers
// the ranges.
std::vector<std::pair<uint64_t, uint64_t>> run_column_ranges(uint64_t extent, uint64_t tasks,
                                                             const std::function<void(size_t, uint64_t, uint64_t)>& task);

// The worker pool's width, at most so many tasks that `per_task` bytes each
// stay within kGroupPartialBytes.
uint64_t grouped_tasks(uint64_t per_task);

inline uint64_t column_word(const uint8_t* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

}  // namespace orvane_engine::column
