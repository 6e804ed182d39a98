/*
 * Cuts the log's byte span into page-aligned reads, runs them on the worker pool, and joins the
 * per-part results into one LiveEdgeMap. The splitters only do arithmetic, and a plan keeps parts
 * (what is read) apart from shares (what one task runs). Each pass writes to state indexed by
 * part, so tasks need no lock, and merging starts only once the batch is done. Errors are picked
 * in part order, not in order of time.
 */
#include "orvane_engine/src/scan/edge/edge_log_pass.hpp"

#include <algorithm>

#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace orvane_engine::scan {

// Takes the smallest of three limits: one range per qd MiB, one per worker, one per page. With 10
// MiB, 4 workers and qd 1 that is 4 ranges of 640 pages. The cuts expect end to be whole pages.
std::vector<LogPassRange> log_pass_ranges(uint64_t end, uint64_t workers, uint64_t qd) {
  std::vector<LogPassRange> out;
  if (end == 0) return out;
  const uint64_t pages = end / 4096;
  const uint64_t chunk = std::max<uint64_t>(qd, 1) << 20;
  const uint64_t n = std::min({std::max<uint64_t>((end + chunk - 1) / chunk, 1), std::max<uint64_t>(workers, 1),
                               std::max<uint64_t>(pages, 1)});
  if (n < 2) {
    out.push_back({0, end});
    return out;
  }
  const uint64_t per = std::max<uint64_t>((pages + n - 1) / n, 1) * 4096;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t a = i * per;
    // Rounding per up to whole pages can use up the log before n ranges are cut.
    if (a >= end) break;
    out.push_back({a, std::min(end, a + per)});
  }
  return out;
}

std::vector<LogPassRange> log_pass_pieces(uint64_t end, uint64_t workers, uint64_t qd, uint64_t min_mib) {
  const std::vector<LogPassRange> ranges = log_pass_ranges(end, workers, qd);
  const uint64_t n = ranges.size();
  if (n == 0 || workers <= n) return ranges;
  std::vector<LogPassRange> out;
  for (uint64_t i = 0; i < n; ++i) {
    const LogPassRange& r = ranges[i];
    // The first workers % n ranges get one extra worker: 8 workers over 3 ranges give 3, 3 and 2.
    const uint64_t share = workers / n + (i < workers % n ? 1 : 0);
    for (const LogPassRange& p : log_pass_ranges(r.end - r.start, share, min_mib)) {
      out.push_back({r.start + p.start, r.start + p.end, r.end - r.start, r.end});
    }
  }
  return out;
}

LogPassPlan log_pass_plan(uint64_t end, uint64_t workers, uint64_t qd, uint64_t min_mib, uint64_t per_worker) {
  LogPassPlan plan;
  const std::vector<LogPassRange> ranges = log_pass_ranges(end, workers, qd);
  const uint64_t n = ranges.size();
  const uint64_t pages = end / 4096;
  const uint64_t least = std::max<uint64_t>(min_mib, 1) << 20;
  // Saturates instead of wrapping when workers * per_worker would overflow.
  const uint64_t most = workers > UINT64_MAX / std::max<uint64_t>(per_worker, 1) ? UINT64_MAX : workers * std::max<uint64_t>(per_worker, 1);
  uint64_t shares = std::min({most, std::max<uint64_t>((end + least - 1) / least, 1), std::max<uint64_t>(pages, 1)});
  // Past one a worker, whole rounds of shares: 16 shares on 15 workers take
  // twice the time of one.
  if (shares > workers) shares -= shares % workers;
  if (n == 0 || workers <= n || shares <= n) {
    // Splitting gains nothing here, so each range becomes a share of its own.
    plan.parts = ranges;
    for (size_t i = 1; i <= n; ++i) plan.share_ends.push_back(i);
    return plan;
  }
  const uint64_t per = (pages + shares - 1) / shares * 4096;
  size_t r = 0;
  for (uint64_t a = 0; a < end; a += per) {
    const uint64_t b = std::min(end, a + per);
    // A share crossing a range border is cut there, so no part spans two ranges: with a border at
    // 10 MiB, share 8 to 12 gives parts 8 to 10 and 10 to 12, both run by one task. r only moves
    // forward, which relies on the ranges being contiguous and reaching end.
    for (uint64_t at = a; at < b;) {
      while (ranges[r].end <= at) ++r;
      const LogPassRange& range = ranges[r];
      const uint64_t stop = std::min(b, range.end);
      plan.parts.push_back({at, stop, range.end - range.start, range.end});
      at = stop;
    }
    plan.share_ends.push_back(plan.parts.size());
  }
  return plan;
}

void log_pass_run_plan(const LogPassContext& ctx, const LogPassPlan& plan, const std::function<void(size_t)>& task) {
  log_pass_run(ctx, plan.share_ends.size(), [&](size_t k) {
    for (size_t i = k == 0 ? 0 : plan.share_ends[k - 1]; i < plan.share_ends[k]; ++i) task(i);
  });
}

void log_pass_run(const LogPassContext& ctx, size_t count, const std::function<void(size_t)>& task) {
  if (count < 2) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  runtime::Tasks batch;
  batch.reserve(count);
  // The closures borrow task by reference, so the batch has to finish before this function
  // returns; recreation_pass also reads its slots right afterwards.
  for (size_t i = 0; i < count; ++i) batch.emplace_back([&task, i] { task(i); });
  runtime::worker_pool_start();
  runtime::run_scoped_or_inline(std::move(batch), ctx.mode, ctx.hint);
}

io_conveyor::IoStatus recreation_pass(const LogPassContext& ctx, const std::vector<LogPassRange>& ranges, LiveEdgeMap& map) {
  LogPassPlan plan{ranges, {}};
  for (size_t i = 1; i <= ranges.size(); ++i) plan.share_ends.push_back(i);
  return recreation_pass(ctx, plan, map);
}

io_conveyor::IoStatus recreation_pass(const LogPassContext& ctx, const LogPassPlan& plan, LiveEdgeMap& map) {
  struct Slot {
    VersionTable table;
    std::optional<io_conveyor::IoError> read_error;
  };
  std::vector<Slot> slots(plan.parts.size());
  // Tasks share map only through this const view; their findings go to their own slot's table.
  const LiveEdgeMap& judged = map;
  log_pass_run_plan(ctx, plan, [&](size_t i) {
    Slot& slot = slots[i];
    auto note = [&](const uint8_t* c, uint64_t o) { judged.note_recreation(slot.table, c, o); };
    if (io_conveyor::IoStatus st = log_pass_read(ctx, plan.parts[i], note); !st.ok()) slot.read_error = st.error();
  });
  // All errors are checked before the first merge, so a failed read leaves map unchanged.
  for (Slot& s : slots) {
    if (s.read_error) return *s.read_error;
  }
  for (Slot& s : slots) map.merge_recreations(std::move(s.table));
  return {};
}

io_conveyor::IoStatus merge_tomb_maps(std::vector<std::optional<LiveEdgeMap>*> maps, LiveEdgeMap& merged,
                         std::string_view subject) {
  for (std::optional<LiveEdgeMap>* m : maps) {
    if (!m->has_value()) continue;
    // The first map with tombstones is taken over whole: building its copy
    // one id at a time, and then freeing the map it came from, cost more
    // than the pass that found them.
    if (!merged.has_tombstones()) {
      if (io_conveyor::IoStatus st = merged.adopt_tombstones(subject, **m); !st.ok()) return st;
      m->reset();
      continue;
    }
    // Later maps are added id by id, and each is freed once it is in, before the next is touched.
    // A refusal returns at once, leaving the remaining maps with their owners.
    for (const auto& [id, v] : (*m)->tomb_versions()) {
      if (io_conveyor::IoStatus st = merged.note_tombstone(subject, id, v.generation, v.offset); !st.ok()) return st;
    }
    m->reset();
  }
  return {};
}

}  // namespace orvane_engine::scan
