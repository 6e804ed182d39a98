#include "orvane_engine/src/walks/cluster_route.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/walks/stream_stage.hpp"
#include "orvane_engine/src/walks/walk_route.hpp"

namespace orvane_engine::walks {
namespace {

// A range is worth a task from 256 KiB of bytes moved on.
constexpr uint64_t kRangeBytes = 262144;
// A scatter answer past the last-level cache's share is written through a
// small stage with streaming stores (stream_stage.hpp).
constexpr uint64_t kStreamFrom = uint64_t{16} << 20;
constexpr uint64_t kStageBytes = 2048;

uint64_t pool_width() {
  const auto& p = runtime::process_pool_checked();
  return p.is_ok() ? std::max<uint64_t>(p.value().workers(), 1) : 1;
}

// Consecutive ranges over `items` items of `bytes_each` bytes, at most one
// per pool worker and none smaller than kRangeBytes (one range at least).
std::vector<std::pair<uint64_t, uint64_t>> ranges_of(uint64_t items, uint64_t bytes_each) {
  const uint64_t bytes = items > UINT64_MAX / std::max<uint64_t>(bytes_each, 1) ? UINT64_MAX : items * bytes_each;
  const uint64_t tasks = std::min(std::max<uint64_t>(bytes / kRangeBytes, 1), pool_width());
  const uint64_t per = std::max<uint64_t>((items + tasks - 1) / tasks, 1);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (items == 0) {
    out.emplace_back(0, 0);
    return out;
  }
  for (uint64_t first = 0; first < items; first += per) out.emplace_back(first, std::min(first + per, items));
  return out;
}

template <class Fn>
void run_ranges(size_t n, Fn fn) {
  runtime::Tasks work;
  for (size_t r = 0; r < n; ++r) work.emplace_back([&fn, r] { fn(r); });
  runtime::run_scoped(std::move(work));
}

uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The destinations of ids [first, end) into dest, counted per destination.
template <class Shard>
void route_range(const uint8_t* ids, uint64_t first, uint64_t end, Shard shard_of, std::span<const uint8_t> shard_dest,
                 uint8_t* dest, std::array<uint64_t, 256>& counts) {
  const uint64_t known = shard_dest.size();
  for (uint64_t i = first; i < end; ++i) {
    const uint64_t shard = shard_of(load_u64(ids + 8 * i));
    const uint8_t to = shard < known ? shard_dest[shard] : 0;
    dest[i] = to;
    ++counts[to];
  }
}

// Copies row j of the parts to out for j in [first, end): `next` holds each
// part's ordinal of the range's first row, `whole` each part's rows.
template <uint64_t kRow>
void scatter_range(const uint8_t* dest, uint64_t first, uint64_t end, std::span<const std::span<const uint8_t>> parts,
                   uint64_t row_bytes, const uint64_t* whole, uint64_t* next, uint8_t* out) {
  const uint64_t n_parts = parts.size();
  const uint64_t rb = kRow != 0 ? kRow : row_bytes;
  for (uint64_t j = first; j < end; ++j) {
    const uint8_t k = dest[j];
    if (k >= n_parts) continue;
    const uint64_t c = next[k]++;
    if (c < whole[k]) std::memcpy(out + j * rb, parts[k].data() + c * rb, rb);
  }
}

// scatter_range through a stage written out with streaming stores: a row
// that stays as it is goes through the stage with the bytes it holds.
template <uint64_t kRow>
void scatter_range_streamed(const uint8_t* dest, uint64_t first, uint64_t end,
                            std::span<const std::span<const uint8_t>> parts, uint64_t row_bytes, const uint64_t* whole,
                            uint64_t* next, uint8_t* out) {
  const uint64_t n_parts = parts.size();
  const uint64_t rb = kRow != 0 ? kRow : row_bytes;
  std::vector<uint8_t> stage(kStageBytes + rb + 64);
  uint8_t* at = out + first * rb;
  uint64_t held = 0;
  for (uint64_t j = first; j < end; ++j) {
    const uint8_t k = dest[j];
    const uint8_t* from = out + j * rb;
    if (k < n_parts) {
      const uint64_t c = next[k]++;
      if (c < whole[k]) from = parts[k].data() + c * rb;
    }
    std::memcpy(stage.data() + held, from, rb);
    held += rb;
    if (held >= kStageBytes) {
      const uint64_t written = stream_to_line(at, stage.data(), held);
      at += written;
      held -= written;
    }
  }
  stream_out(at, stage.data(), held);
  _mm_sfence();
}

}  // namespace

base::Result<RoutePlan> cluster_route_plan(std::span<const uint8_t> ids, uint64_t n_shards,
                                           std::span<const uint8_t> shard_dest) {
  const uint64_t n = ids.size() / 8;
  RoutePlan plan;
  if (shard_dest.empty()) {
    if (n != 0) {
      return base::error("cluster_route_ids: " + std::to_string(n) +
                         " ids and an empty ShardDest: no destination to route them to");
    }
    return plan;
  }
  const uint64_t d = *std::max_element(shard_dest.begin(), shard_dest.end()) + 1ull;
  plan.n_dest = d;
  plan.dest.resize(n);
  plan.ranges = ranges_of(n, 8);
  plan.counts.assign(plan.ranges.size(), std::vector<uint64_t>(d, 0));
  const ModConsts mod = ModConsts::of(n_shards);  // n_shards 0 sends every id to shard 0, as 1 does
  run_ranges(plan.ranges.size(), [&](size_t r) {
    std::array<uint64_t, 256> counts{};
    const auto [first, end] = plan.ranges[r];
    if (mod.pow2) {
      const uint64_t mask = mod.mask;
      route_range(ids.data(), first, end, [mask](uint64_t id) { return id & mask; }, shard_dest, plan.dest.data(),
                  counts);
    } else {
      route_range(ids.data(), first, end, [&mod](uint64_t id) { return mod.apply(id); }, shard_dest,
                  plan.dest.data(), counts);
    }
    std::copy(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(d), plan.counts[r].begin());
  });
  plan.totals.assign(d, 0);
  for (const auto& counts : plan.counts) {
    for (uint64_t k = 0; k < d; ++k) plan.totals[k] += counts[k];
  }
  return plan;
}

void cluster_route_fill(std::span<const uint8_t> ids, const RoutePlan& plan, std::span<uint8_t* const> lists) {
  if (plan.dest.empty()) return;
  // Range r writes list k right after everything earlier ranges write there.
  std::vector<std::vector<uint8_t*>> starts(plan.ranges.size());
  std::vector<uint8_t*> running(lists.begin(), lists.end());
  for (size_t r = 0; r < plan.ranges.size(); ++r) {
    starts[r] = running;
    for (uint64_t k = 0; k < plan.n_dest; ++k) {
      if (plan.counts[r][k] != 0) running[k] += 8 * plan.counts[r][k];
    }
  }
  run_ranges(plan.ranges.size(), [&](size_t r) {
    // The task's own copy: the ranges' start rows sit side by side, and a
    // line two tasks write on every id would move between their cores.
    std::array<uint8_t*, 256> at{};
    std::copy(starts[r].begin(), starts[r].end(), at.begin());
    const uint8_t* dest = plan.dest.data();
    for (uint64_t i = plan.ranges[r].first; i < plan.ranges[r].second; ++i) {
      uint8_t*& to = at[dest[i]];
      std::memcpy(to, ids.data() + 8 * i, 8);
      to += 8;
    }
  });
}

base::Result<RoutedIds> cluster_route_ids(std::span<const uint8_t> ids, uint64_t n_shards,
                                          std::span<const uint8_t> shard_dest) {
  auto plan = cluster_route_plan(ids, n_shards, shard_dest);
  if (!plan.ok()) return base::error(plan.error());
  RoutedIds out;
  out.lists.resize(plan.value().n_dest);
  std::vector<uint8_t*> lists;
  for (uint64_t k = 0; k < plan.value().n_dest; ++k) {
    out.lists[k].resize(8 * plan.value().totals[k]);
    lists.push_back(out.lists[k].data());
  }
  cluster_route_fill(ids, plan.value(), lists);
  out.dest = std::move(plan.value().dest);
  return out;
}

base::Result<uint64_t> cluster_scatter_size(uint64_t rows, uint64_t row_bytes,
                                            std::span<const std::span<const uint8_t>> parts) {
  if (row_bytes != 0 && rows > UINT64_MAX / row_bytes) {
    return base::error("cluster_scatter: " + std::to_string(rows) + " rows of " + std::to_string(row_bytes) +
                       " bytes overflow a 64-bit size");
  }
  // A row longer than every part can never be filled: the answer would be
  // zeros sized by the row length alone.
  uint64_t longest = 0;
  for (const std::span<const uint8_t>& p : parts) longest = std::max<uint64_t>(longest, p.size());
  if (rows != 0 && row_bytes > longest) {
    return base::error("cluster_scatter: rows of " + std::to_string(row_bytes) + " bytes, longer than every part (" +
                       std::to_string(longest) + " bytes at most): no row can be filled");
  }
  return rows * row_bytes;
}

void cluster_scatter(std::span<const uint8_t> dest, std::span<const std::span<const uint8_t>> parts,
                     uint64_t row_bytes, uint8_t* out) {
  const uint64_t n = dest.size();
  if (row_bytes == 0 || n == 0 || parts.empty()) return;
  // A part fills the rows it holds whole, in its order; a row of a part that
  // has run short stays as it is, and so do the part's later rows.
  const uint64_t n_parts = std::min<uint64_t>(parts.size(), 256);
  std::vector<uint64_t> whole(n_parts);
  for (uint64_t k = 0; k < n_parts; ++k) whole[k] = parts[k].size() / row_bytes;
  const auto ranges = ranges_of(n, row_bytes);
  std::vector<std::array<uint64_t, 256>> next(ranges.size());
  if (ranges.size() > 1) {
    run_ranges(ranges.size(), [&](size_t r) {
      std::array<uint64_t, 256> counts{};
      for (uint64_t j = ranges[r].first; j < ranges[r].second; ++j) ++counts[dest[j]];
      next[r] = counts;
    });
    std::array<uint64_t, 256> running{};
    for (auto& c : next) {
      for (uint64_t k = 0; k < 256; ++k) {
        const uint64_t here = c[k];
        c[k] = running[k];
        running[k] += here;
      }
    }
  } else {
    next[0].fill(0);
  }
  // Past kStreamFrom bytes (n x row_bytes, taken without the product), and
  // only for rows a stage holds many of.
  const bool stream = row_bytes <= kStageBytes / 8 && n >= (kStreamFrom + row_bytes - 1) / row_bytes;
  run_ranges(ranges.size(), [&](size_t r) {
    std::array<uint64_t, 256> own = next[r];  // off the lines the other ranges write
    uint64_t* at = own.data();
    const auto [first, end] = ranges[r];
    if (stream) {
      if (row_bytes == 8) {
        scatter_range_streamed<8>(dest.data(), first, end, parts.first(n_parts), row_bytes, whole.data(), at, out);
      } else {
        scatter_range_streamed<0>(dest.data(), first, end, parts.first(n_parts), row_bytes, whole.data(), at, out);
      }
      return;
    }
    switch (row_bytes) {
      case 4:
        scatter_range<4>(dest.data(), first, end, parts.first(n_parts), row_bytes, whole.data(), at, out);
        break;
      case 8:
        scatter_range<8>(dest.data(), first, end, parts.first(n_parts), row_bytes, whole.data(), at, out);
        break;
      case 16:
        scatter_range<16>(dest.data(), first, end, parts.first(n_parts), row_bytes, whole.data(), at, out);
        break;
      default:
        scatter_range<0>(dest.data(), first, end, parts.first(n_parts), row_bytes, whole.data(), at, out);
        break;
    }
  });
}

}  // namespace orvane_engine::walks
