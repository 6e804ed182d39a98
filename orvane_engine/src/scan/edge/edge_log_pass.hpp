// The raw log passes of the edge scans (the value histogram and the
// edge-destination counts): the whole log pages below the durable end, cut
// into page ranges read by one task each through the tiered span reader,
// every container handed to the pass's visitor in ascending offset.
//
// Edges in slots the relocation mask marks are left out: their container was
// copied to a later offset, and a scan that met both copies would count one
// edge twice, depending on when the janitor moved it. Every other container
// is visited, marked or not: the mask also marks the older versions of ids
// rewritten past the image (a tombstone superseded by a re-creation, say),
// and the liveness judgement needs them all. It keeps the newest version of
// each id itself, and an edge written before its source's tombstone stays
// dead after the source comes back, whether or not the catch-up has marked
// that tombstone's slot yet.
//
// When the log holds a tombstone, the scans run two more passes over the same
// ranges to judge each edge against a LiveEdgeMap: the re-creation pass
// (recreation_pass, here) and the judging pass (the scan's own).
//
// Thread-safety: the context is read-only while a pass runs; each task writes
// only its own slot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/scan/edge/live_edge_map.hpp"
#include "orvane_engine/src/scan/scan_span.hpp"
#include "orvane_engine/src/store/live_index.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::scan {

struct LogPassRange {
  uint64_t start = 0;
  uint64_t end = 0;
  // A piece of a wider range: the reader admits its pages and reads ahead
  // past it as it would for [start, end) of that range, that is by the
  // range's length and only after the piece that ends it. 0: the piece is
  // the range.
  uint64_t admit_figure = 0;
  uint64_t admit_end = 0;
  bool operator==(const LogPassRange&) const = default;
};

// The split of [0, end) (end a multiple of 4096): n = min(max(ceil(end /
// (qd MiB)), 1), max(workers, 1), max(pages, 1)) ranges of ceil(pages / n)
// pages each; ranges past the end are left out. One range [0, end) when n is
// 1, none when end is 0.
std::vector<LogPassRange> log_pass_ranges(uint64_t end, uint64_t workers, uint64_t qd);

// The ranges of log_pass_ranges(end, workers, qd), each cut further so that
// up to `workers` tasks share the pass: workers / n pieces a range (the first
// workers % n ranges one more) and at most one per `min_mib` MiB of the
// range (log_pass_ranges of the range with qd = min_mib), every piece naming
// its range (admit_figure, admit_end). A pass over
// belt-resident pages is bound by memory, not by the ring's depth, and a
// range of qd MiB left most workers idle below a few hundred MiB.
std::vector<LogPassRange> log_pass_pieces(uint64_t end, uint64_t workers, uint64_t qd, uint64_t min_mib);

// A pass cut into equal shares of the log, one pool task each, every share
// read as the parts it overlaps of the ranges of log_pass_ranges (in log
// order, each part naming its range as a piece does). Pieces of whole
// ranges leave the pass waiting on the largest: 8 ranges of 32 MiB on 15
// workers gave 7 workers two pieces of 16 MiB and one a whole range, so the
// pass took 32 MiB's time where 17 would do.
struct LogPassPlan {
  std::vector<LogPassRange> parts;  // in log order
  std::vector<size_t> share_ends;   // share k reads parts [share_ends[k - 1], share_ends[k])
};

// The plan over [0, end): the ranges of log_pass_ranges(end, workers, qd),
// one share each, when they already give every worker one; else s = min(
// workers x per_worker, ceil(end / min_mib MiB), pages) shares, rounded down
// to a multiple of workers when above it, of ceil(pages / s) pages (the last
// shorter), each cut at the range borders it crosses.
// Every part of a cut range names it (admit_figure, admit_end), as
// log_pass_pieces does. More shares than workers let the workers that are
// free take the shares of one held up by a busy core.
LogPassPlan log_pass_plan(uint64_t end, uint64_t workers, uint64_t qd, uint64_t min_mib, uint64_t per_worker = 1);

// What every task of a scan's passes shares.
struct LogPassContext {
  io::ShardPages pages;
  SpanSource source;
  uint64_t scan_end = 0;  // the durable end rounded down to a page
  const store::LiveSnapshot* relocated = nullptr;
  SpanAdmit admit;
  // run_scoped_or_inline's mode and hint for the pass's batch.
  uint64_t mode = 0;
  uint64_t hint = 0;
};

// edge_log_sweep over one region handed by the reader: every container below
// the scan end but the edges in relocated slots, as visit(container, offset).
// A region that is not whole containers panics.
template <class F>
void edge_log_walk(const LogPassContext& ctx, uint64_t off, const uint8_t* bytes, uint64_t len, F& visit) {
  if (len % 64 != 0) {
    base::panic("edge_log_sweep: a region of " + std::to_string(len) + " bytes is not whole containers");
  }
  const bool masked = ctx.relocated != nullptr && !ctx.relocated->masks.empty();
  for (uint64_t p = 0; p < len; p += 4096) {
    uint64_t mask = 0;
    if (masked) {
      const auto it = ctx.relocated->masks.find((off + p) & ~uint64_t{4095});
      if (it != ctx.relocated->masks.end()) mask = it->second;
    }
    const uint64_t stop = std::min<uint64_t>(len, p + 4096);
    for (uint64_t i = p; i < stop; i += 64) {
      const uint64_t o = off + i;
      if (o >= ctx.scan_end) return;
      if (((mask >> ((o & 4095) / 64)) & 1) != 0 && is_edge_container(bytes + i)) continue;
      visit(bytes + i, o);
    }
  }
}

// Reads one range, handing its containers to visit(container, offset).
template <class F>
io_conveyor::IoStatus log_pass_read(const LogPassContext& ctx, const LogPassRange& r, F& visit) {
  if (r.start >= r.end) return {};
  auto region = [&](uint64_t off, const uint8_t* bytes, uint64_t len) { edge_log_walk(ctx, off, bytes, len, visit); };
  if (r.admit_figure == 0) return scan_range_tiered_on_span(ctx.pages, ctx.source, r.start, r.end, ctx.admit, region);
  SpanAdmit admit = ctx.admit;
  admit.tag = 1;
  admit.admit_figure = r.admit_figure;
  admit.scan_end = r.admit_end;
  return scan_range_tiered_on_span(ctx.pages, ctx.source, r.start, r.end, admit, region);
}

// Runs task(i) for i < count: inline when count < 2, else as one batch
// through run_scoped_or_inline with the context's mode and hint.
void log_pass_run(const LogPassContext& ctx, size_t count, const std::function<void(size_t)>& task);

// Runs task(i) for every part i of the plan, each share's parts in order on
// one task of a log_pass_run batch.
void log_pass_run_plan(const LogPassContext& ctx, const LogPassPlan& plan, const std::function<void(size_t)>& task);

// The re-creation pass: one version table per range against `map`, merged
// into it in range order; the first read error in range order is the answer.
io_conveyor::IoStatus recreation_pass(const LogPassContext& ctx, const std::vector<LogPassRange>& ranges, LiveEdgeMap& map);
// The same over a plan's parts, a share a task.
io_conveyor::IoStatus recreation_pass(const LogPassContext& ctx, const LogPassPlan& plan, LiveEdgeMap& map);

// Folds the tombstone maps of the sweep tasks into `merged`, task by task in
// range order, dropping each after its merge; the first refusal is the
// answer.
io_conveyor::IoStatus merge_tomb_maps(std::vector<std::optional<LiveEdgeMap>*> maps, LiveEdgeMap& merged,
                         std::string_view subject);

}  // namespace orvane_engine::scan
