/*
 * Settles each request at the cheapest place that can answer it. The bucket count is checked
 * first, then the fold is asked, and the page scan runs only when the fold gives no counts.
 */
#include "orvane_engine/src/column/group_by_hist.hpp"

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/column/column_route.hpp"
#include "orvane_engine/src/write/fold_spec.hpp"

namespace orvane_engine::column {

io_conveyor::IoResult<GroupByHistAnswer> group_by_hist(store::ShardEngine& engine, uint64_t field_offset, uint64_t n_buckets) {
  if (n_buckets == 0) base::panic("n_buckets must be > 0");
  // The fold's answer is as large as the scan's: the same bound holds first.
  if (std::string refusal = scan::histogram_buckets_refusal(n_buckets); !refusal.empty()) {
    return io_conveyor::IoError::msg(std::move(refusal), io_conveyor::IoError::Kind::kInvalidInput);
  }
  // Whether the optional is filled decides the match, not the numbers in it: all-zero counts from
  // the fold still answer matched = true.
  if (std::optional<std::vector<uint64_t>> counts = write::fold_matching_counts(engine, field_offset, n_buckets)) {
    return GroupByHistAnswer{true, std::move(*counts)};
  }
  // A reported pool width of 0 is raised to 1.
  const uint64_t width = std::max<uint64_t>(runtime::pool_size_once().width, 1);
  io_conveyor::IoResult<std::vector<uint64_t>> scanned = scan_histogram(engine, field_offset, n_buckets, width, 0);
  if (!scanned.ok()) return scanned.error();
  return GroupByHistAnswer{false, std::move(scanned.value())};
}

}  // namespace orvane_engine::column
