/*
 * Tries a shard's stored column first and falls back to sweeping the live log. Each scan checks
 * its arguments, then calls its route, which wraps the matching column half and turns its result
 * into an optional. An engaged optional ends the scan, whether it holds a value or an error. An
 * empty one makes the scan build a kind object, pass it to scan_live and read the answer out of
 * that object once the sweep has succeeded.
 */
#include "orvane_engine/src/column/column_route.hpp"

#include <algorithm>

#include "base/src/panic.hpp"
#include "orvane_engine/src/column/column_scan.hpp"

namespace orvane_engine::column {

namespace {

// The offset helper is called for its check alone, so its result is dropped. Both checks come
// before the route, so a bad argument panics whether or not a column is ready.
void check_preconditions(uint64_t field_offset, uint8_t op) {
  (void)scan::checked_field_offset(field_offset);
  if (op > scan::kCmpOpMax) {
    base::panic("op must be 0=GT 1=GE 2=LT 3=LE 4=EQ 5=NE (unsigned) or 6..11 (their signed twins)");
  }
}

// The column halves answer "an error, or maybe a value"; the scans want
// "maybe an answer, which may be an error".
template <class T, class U, class F>
std::optional<io_conveyor::IoResult<T>> routed(io_conveyor::IoResult<std::optional<U>> r, F convert) {
  // Stays empty when the column half succeeded without a value, which is the one outcome that lets
  // the live sweep run. An error fills it just as a value does.
  std::optional<io_conveyor::IoResult<T>> out;
  if (!r.ok()) {
    out.emplace(r.error());
  } else if (r.value()) {
    out.emplace(convert(std::move(*r.value())));
  }
  return out;
}

}  // namespace

std::optional<io_conveyor::IoResult<uint64_t>> column_route_count_cmp(store::ShardEngine& engine, uint8_t op, uint64_t field_offset,
                                                         uint64_t threshold) {
  return routed<uint64_t>(column_count_route(engine, field_offset, op, threshold), [](uint64_t n) { return n; });
}

std::optional<io_conveyor::IoResult<scan::SumCmpAnswer>> column_route_sum_cmp(store::ShardEngine& engine, uint8_t op, uint64_t field_offset,
                                                           uint64_t threshold) {
  return routed<scan::SumCmpAnswer>(column_sum_route(engine, field_offset, op, threshold), [](const ColumnSum& s) {
    // The halves are joined as unsigned bits and only then read as signed. High 2^64-1 with low
    // 2^64-5 becomes -5.
    const unsigned __int128 bits = (static_cast<unsigned __int128>(s.high) << 64) | s.low;
    return scan::SumCmpAnswer{s.count, static_cast<__int128>(bits)};
  });
}

std::optional<io_conveyor::IoResult<std::vector<uint64_t>>> column_route_histogram(store::ShardEngine& engine, uint64_t field_offset,
                                                                      uint64_t n_buckets) {
  return routed<std::vector<uint64_t>>(column_hist_route(engine, field_offset, n_buckets),
                                       [](std::vector<uint64_t> v) { return v; });
}

// ---- the scans, column first -------------------------------------------------

io_conveyor::IoResult<uint64_t> scan_count_cmp(store::ShardEngine& engine, uint64_t field_offset, uint8_t op, uint64_t threshold,
                                  uint64_t width, uint64_t siblings) {
  check_preconditions(field_offset, op);
  // The test is for an engaged optional, not for success: a failed column read is returned here
  // and is not retried on the live log.
  if (auto col = column_route_count_cmp(engine, op, field_offset, threshold)) return std::move(*col);
  scan::CountCmpKind kind(field_offset, op, threshold);
  io_conveyor::IoResult<scan::LiveScanStats> r = scan::scan_live(engine, kind, scan::LiveScanOptions{width, siblings});
  if (!r.ok()) return r.error();
  return kind.count();
}

io_conveyor::IoResult<scan::SumCmpAnswer> scan_sum_cmp(store::ShardEngine& engine, uint64_t field_offset, uint8_t op, uint64_t threshold,
                                    uint64_t width, uint64_t siblings) {
  check_preconditions(field_offset, op);
  if (auto col = column_route_sum_cmp(engine, op, field_offset, threshold)) return std::move(*col);
  scan::SumCmpKind kind(field_offset, op, threshold);
  io_conveyor::IoResult<scan::LiveScanStats> r = scan::scan_live(engine, kind, scan::LiveScanOptions{width, siblings});
  if (!r.ok()) return r.error();
  return kind.answer();
}

io_conveyor::IoResult<std::vector<uint64_t>> scan_histogram(store::ShardEngine& engine, uint64_t field_offset, uint64_t n_buckets,
                                               uint64_t width, uint64_t siblings) {
  (void)scan::checked_field_offset(field_offset);
  // Must stay ahead of the task bound below, which divides by n_buckets * 8 and would divide by
  // zero for a count of 0.
  if (std::string refusal = scan::histogram_buckets_refusal(n_buckets); !refusal.empty()) {
    return io_conveyor::IoError::msg(std::move(refusal), io_conveyor::IoError::Kind::kInvalidInput);
  }
  if (auto col = column_route_histogram(engine, field_offset, n_buckets)) return std::move(*col);
  // Each sweep task holds its own counts: keep all of them within the bound.
  const uint64_t tasks_fit = std::max<uint64_t>(scan::kHistogramPartialBytes / (n_buckets * 8), 1);
  scan::HistKind kind(field_offset, n_buckets);
  // More buckets mean fewer tasks: 1024 buckets cost 8192 bytes a task. The bound is at least 1,
  // so it never brings the width down to zero.
  io_conveyor::IoResult<scan::LiveScanStats> r = scan::scan_live(engine, kind, scan::LiveScanOptions{std::min(width, tasks_fit), siblings});
  if (!r.ok()) return r.error();
  return kind.take();
}

}  // namespace orvane_engine::column
