// The split of a batch of container rows into one byte string per disk,
// keeping batch order within each disk (the disk of a row: row_partition).
//
// Two passes over the batch, both on the worker pool: a count per range of
// rows (`partition_plan`), then a copy (`partition_scatter`) into targets
// sized exactly from the plan. Each row's disk is computed in both passes
// rather than stored between them, so the plan holds n_disks counters per
// range and nothing per row.
//
// Thread-safety: the batch is only read. A plan is a value; the scatter's
// range tasks write disjoint bytes of the targets and take no lock.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::walks {

struct PartitionPlan {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [first row, end row), consecutive from 0
  std::vector<std::vector<uint64_t>> counts;          // per range: rows per disk
  uint64_t n_disks = 0;
  std::vector<uint64_t> totals;                       // bytes per disk over the batch
  bool operator==(const PartitionPlan&) const = default;
};

struct PartitionTarget {
  uint8_t* data = nullptr;
  uint64_t size = 0;
};

// The plan of a split, or the first refusal of: a length not a multiple of
// 64, n_shards or n_disks of 0, id_off above 56, a batch holding vector runs
// (kinds 0x44 / 0x48) that breaks the run rules.
base::Result<PartitionPlan> partition_plan(std::span<const uint8_t> batch, uint64_t n_shards, uint64_t n_disks,
                                           uint64_t id_off);

// Copies every row of the batch to its disk's target. REQUIRES: the plan was
// made of the same batch and arguments. The targets are checked against the
// plan (count, then each size) before anything is written.
base::Status partition_scatter(std::span<const uint8_t> batch, const PartitionPlan& plan, uint64_t n_shards,
                               uint64_t n_disks, uint64_t id_off, std::span<const PartitionTarget> targets);

}  // namespace orvane_engine::walks
