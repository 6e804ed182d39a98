#include "orvane_engine/src/walks/partition_by_disk.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/walks/row_partition.hpp"
#include "orvane_engine/src/walks/stream_stage.hpp"
#include "orvane_engine/src/walks/walk_route.hpp"
#include "orvane_engine/src/write/append_validate.hpp"

namespace orvane_engine::walks {
namespace {

constexpr uint64_t kRangeBytes = 262144;
constexpr uint64_t kMaxDisks = 65536;
// A batch past the last-level cache's share is copied out around the cache:
// its rows go through a small per-disk stage that is written out with
// streaming stores, so a target line is written without being read first
// (a third of the copy's memory traffic) and the batch's lines are not
// evicted by target lines no one reads soon. Up to kStageDisks disks; more
// would spread the stage past the first-level cache.
constexpr uint64_t kStreamFrom = uint64_t{16} << 20;
constexpr uint64_t kStageRows = 32;
constexpr uint64_t kStageDisks = 64;

base::Status argument_refusal(uint64_t length, uint64_t n_shards, uint64_t n_disks, uint64_t id_off) {
  if (length % kContainerBytes != 0) {
    return base::error("partition: batch must be a multiple of " + std::to_string(kContainerBytes) + " bytes, got " +
                       std::to_string(length));
  }
  if (n_shards == 0 || n_disks == 0) {
    return base::error("partition: n_shards (" + std::to_string(n_shards) + ") and n_disks (" +
                       std::to_string(n_disks) + ") must be >= 1");
  }
  // One answer per disk, and the counts hold one row of disks per range: a
  // disk count is refused where it would size them by the number alone. A
  // disk past the shards never receives a row.
  if (n_disks > n_shards || n_disks > kMaxDisks) {
    return base::error("partition: n_disks (" + std::to_string(n_disks) + ") must be at most n_shards (" +
                       std::to_string(n_shards) + ") and at most " + std::to_string(kMaxDisks));
  }
  if (id_off > kContainerBytes - 8) {
    return base::error("partition: id_off " + std::to_string(id_off) + " + 8 exceeds the " +
                       std::to_string(kContainerBytes) + "-byte container");
  }
  return base::ok_status();
}

// A range task's own counters or offsets, a cache line clear of anything
// else on both sides: per-row updates to a line another range's task also
// writes would move that line between cores on every row.
class RangeCounters {
 public:
  RangeCounters(const uint64_t* from, uint64_t n) : v_(n + 16, 0) {
    if (from != nullptr) std::copy(from, from + n, v_.begin() + 8);
  }
  uint64_t* data() { return v_.data() + 8; }

 private:
  std::vector<uint64_t> v_;
};

uint64_t pool_width() {
  const auto& p = runtime::process_pool_checked();
  return p.is_ok() ? std::max<uint64_t>(p.value().workers(), 1) : 1;
}

}  // namespace

base::Result<PartitionPlan> partition_plan(std::span<const uint8_t> batch, uint64_t n_shards, uint64_t n_disks,
                                           uint64_t id_off) {
  const uint64_t length = batch.size();
  if (base::Status s = argument_refusal(length, n_shards, n_disks, id_off); !s.ok()) return base::error(s.error());
  const uint64_t rows = length / kContainerBytes;
  PartitionPlan plan;
  plan.n_disks = n_disks;
  const uint64_t tasks = std::min(std::max<uint64_t>(length / kRangeBytes, 1), pool_width());
  const uint64_t per = std::max<uint64_t>((rows + tasks - 1) / tasks, 1);
  if (rows == 0) {
    plan.ranges.emplace_back(0, 0);
  } else {
    for (uint64_t first = 0; first < rows; first += per) plan.ranges.emplace_back(first, std::min(first + per, rows));
  }
  plan.counts.assign(plan.ranges.size(), std::vector<uint64_t>(n_disks, 0));
  // (key mod n_shards) mod n_disks without a division where the counts allow.
  const ModConsts shards = ModConsts::of(n_shards), disks = ModConsts::of(n_disks);
  // The count pass also notes vector runs: a batch holding any is judged by
  // the run rules before its plan is answered (the plan is only counts, so
  // a refusal leaves nothing behind).
  std::vector<uint8_t> has_runs(plan.ranges.size(), 0);
  runtime::Tasks work;
  for (size_t r = 0; r < plan.ranges.size(); ++r) {
    work.emplace_back([&, r] {
      RangeCounters own(nullptr, n_disks);
      uint64_t* counts = own.data();
      uint8_t runs = 0;
      for (uint64_t i = plan.ranges[r].first; i < plan.ranges[r].second; ++i) {
        const uint8_t k = batch[i * kContainerBytes];
        runs |= static_cast<uint8_t>(k == 0x44 || k == 0x48);
        ++counts[disks.apply(shards.apply(row_key_unchecked(batch.data(), i, id_off)))];
      }
      std::copy(counts, counts + n_disks, plan.counts[r].begin());
      has_runs[r] = runs;
    });
  }
  runtime::run_scoped(std::move(work));
  if (std::find(has_runs.begin(), has_runs.end(), 1) != has_runs.end()) {
    auto rules = write::run_header_rules_check(batch.data(), length);
    if (!rules.ok()) {
      const write::RunRuleViolation& v = rules.error();
      return base::error("partition: RUN_TORN_AT_APPEND: container " + std::to_string(v.container) + " (vector " +
                         std::to_string(v.vector) + "): " + std::string(v.message) +
                         "; the append is refused, nothing written");
    }
  }
  plan.totals.assign(n_disks, 0);
  for (const auto& counts : plan.counts) {
    for (uint64_t p = 0; p < n_disks; ++p) plan.totals[p] += kContainerBytes * counts[p];
  }
  return plan;
}

base::Status partition_scatter(std::span<const uint8_t> batch, const PartitionPlan& plan, uint64_t n_shards,
                               uint64_t n_disks, uint64_t id_off, std::span<const PartitionTarget> targets) {
  const uint64_t length = batch.size();
  if (base::Status s = argument_refusal(length, n_shards, n_disks, id_off); !s.ok()) return s;
  if (targets.size() != plan.n_disks) {
    return base::error("partition: " + std::to_string(targets.size()) + " targets for a " +
                       std::to_string(plan.n_disks) + "-target plan");
  }
  for (uint64_t p = 0; p < targets.size(); ++p) {
    if (targets[p].size != plan.totals.at(p)) {
      return base::error("partition: target " + std::to_string(p) + " is " + std::to_string(targets[p].size) +
                         " bytes, plan needs " + std::to_string(plan.totals[p]));
    }
  }
  const ModConsts shards = ModConsts::of(n_shards), disks = ModConsts::of(n_disks);
  // Range k writes disk p right after everything earlier ranges write there.
  std::vector<std::vector<uint64_t>> starts(plan.ranges.size());
  std::vector<uint64_t> running(plan.n_disks, 0);
  for (size_t r = 0; r < plan.ranges.size(); ++r) {
    starts[r] = running;
    for (uint64_t p = 0; p < plan.n_disks; ++p) running[p] += kContainerBytes * plan.counts.at(r).at(p);
  }
  const bool stream = length >= kStreamFrom && n_disks <= kStageDisks;
  runtime::Tasks work;
  for (size_t r = 0; r < plan.ranges.size(); ++r) {
    work.emplace_back([&, r] {
      RangeCounters own(starts[r].data(), n_disks);
      uint64_t* at = own.data();
      const uint8_t* rows = batch.data();
      const uint64_t first = plan.ranges[r].first, end = plan.ranges[r].second;
      if (!stream) {
        for (uint64_t i = first; i < end; ++i) {
          const uint64_t p = disks.apply(shards.apply(row_key_unchecked(rows, i, id_off)));
          std::memcpy(targets[p].data + at[p], rows + i * kContainerBytes, kContainerBytes);
          at[p] += kContainerBytes;
        }
        return;
      }
      // A full stage is written out up to its target's last line boundary
      // (stream_to_line): a binary's bytes seldom start on a line.
      constexpr uint64_t kStageBytes = kStageRows * kContainerBytes;
      constexpr uint64_t kStageSpan = kStageBytes + kContainerBytes;
      std::vector<uint8_t> stage(n_disks * kStageSpan);
      RangeCounters held_own(nullptr, n_disks);
      uint64_t* held = held_own.data();  // bytes staged per disk
      for (uint64_t i = first; i < end; ++i) {
        const uint64_t p = disks.apply(shards.apply(row_key_unchecked(rows, i, id_off)));
        uint8_t* disk_stage = stage.data() + p * kStageSpan;
        std::memcpy(disk_stage + held[p], rows + i * kContainerBytes, kContainerBytes);
        held[p] += kContainerBytes;
        if (held[p] >= kStageBytes) {
          const uint64_t out = stream_to_line(targets[p].data + at[p], disk_stage, held[p]);
          at[p] += out;
          held[p] -= out;
        }
      }
      for (uint64_t p = 0; p < n_disks; ++p) {
        if (held[p] == 0) continue;
        stream_out(targets[p].data + at[p], stage.data() + p * kStageSpan, held[p]);
        at[p] += held[p];
      }
      // The streaming stores are ordered before the pool sees the task done.
      _mm_sfence();
    });
  }
  runtime::run_scoped(std::move(work));
  return base::ok_status();
}

}  // namespace orvane_engine::walks
