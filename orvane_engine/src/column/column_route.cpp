#include "orvane_engine/src/column/column_route.hpp"

#include "orvane_engine/src/column/column_scan.hpp"

namespace orvane_engine::shard {

namespace {

// The column halves answer "an error, or maybe a value"; the scans want
// "maybe an answer, which may be an error".
template <class T, class U, class F>
std::optional<IoResult<T>> routed(IoResult<std::optional<U>> r, F convert) {
  std::optional<IoResult<T>> out;
  if (!r.ok()) {
    out.emplace(r.error());
  } else if (r.value()) {
    out.emplace(convert(std::move(*r.value())));
  }
  return out;
}

}  // namespace

std::optional<IoResult<uint64_t>> column_route_count_cmp(ShardEngine& engine, uint8_t op, uint64_t field_offset,
                                                         uint64_t threshold) {
  return routed<uint64_t>(column_count_route(engine, field_offset, op, threshold), [](uint64_t n) { return n; });
}

std::optional<IoResult<SumCmpAnswer>> column_route_sum_cmp(ShardEngine& engine, uint8_t op, uint64_t field_offset,
                                                           uint64_t threshold) {
  return routed<SumCmpAnswer>(column_sum_route(engine, field_offset, op, threshold), [](const ColumnSum& s) {
    const unsigned __int128 bits = (static_cast<unsigned __int128>(s.high) << 64) | s.low;
    return SumCmpAnswer{s.count, static_cast<__int128>(bits)};
  });
}

std::optional<IoResult<std::vector<uint64_t>>> column_route_histogram(ShardEngine& engine, uint64_t field_offset,
                                                                      uint64_t n_buckets) {
  return routed<std::vector<uint64_t>>(column_hist_route(engine, field_offset, n_buckets),
                                       [](std::vector<uint64_t> v) { return v; });
}

}  // namespace orvane_engine::shard
