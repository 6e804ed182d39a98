/*
 * Drives a walk that stays on one node, level after level, in slices that can stop and resume.
 * local_slice creates the walk on first use and calls partition_walk_local_drive, which asks
 * local_frontier_step before each level when a gate is given. The gate checks elapsed time, then
 * probes through resident belt pages whether the level is small and hot enough, and turns measured
 * cost per work unit into a budget. Step times feed two process-wide averages that later gates
 * read. LocalWalk keeps the next level and the totals, so a stopped drive continues where it left
 * off.
 */
#include "orvane_engine/src/walks/local_drive.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/fatnode/fat_format.hpp"
#include "orvane_engine/src/fatnode/fat_read.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/walks/level_step.hpp"
#include "orvane_engine/src/walks/walk_budget.hpp"

namespace orvane_engine::walks {
namespace {

// Smoothed time and work of recent steps, shared by all drives in the process. Zero means no
// sample yet. They are read and written relaxed and separately, which is enough for an estimate.
std::atomic<uint64_t> g_step_ns{0};
std::atomic<uint64_t> g_step_work{0};

uint64_t mono_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

bool belt_resident(ShardEngine& s, uint8_t kind, uint64_t page) {
  belt::Belt& b = belt::belt();
  if (!b.armed()) return false;
  return static_cast<bool>(belt::belt_lookup(s.belt_file_key, kind, page));
}

// The u64 at `at` of a store's image, from a resident page only.
std::optional<uint64_t> resident_u64(ShardEngine& s, uint64_t at, const GateHooks& h) {
  // Entries are 8 bytes wide and start at offset 64, so none crosses a page: rank 503 lies at
  // 4088, the last slot of page 0, and rank 504 at 4096, the first slot of the next page.
  const uint64_t page = at / 4096 * 4096;
  if (!h.resident(s, fatnode::kRankKind, page)) return std::nullopt;
  belt::Belt& b = belt::belt();
  uint8_t out[8];
  // A failed copy counts as not resident, even though the check just before it succeeded.
  if (!b.copy_at(s.belt_file_key, fatnode::kRankKind, page, at - page, out, 8)) return std::nullopt;
  return load_le64(out);
}

// Whether an id can be found in a store's rank table through belt pages only.
bool rank_search_resident(ShardEngine& s, const fatnode::FatFacts& f, uint64_t id, const GateHooks& h) {
  // Binary search over ids in ascending rank order. The result says whether the search can finish
  // without a cold page, not whether the id exists: an absent id or an empty table also gives
  // true.
  uint64_t lo = 0, hi = f.node_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    auto v = resident_u64(s, 64 + 8 * mid, h);
    if (!v) return false;
    if (*v == id) return true;
    if (*v < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return true;
}

// Mode 0: the page with rank r's id is resident. Mode 1: the id also routes
// to its owner and is found there through resident pages.
bool walk_route_probe(WalkState& w, uint64_t source, uint64_t r, int mode, const GateHooks& h) {
  const WalkImage& im = w.images[source];
  uint64_t id = r;
  if (!im.identity) {
    auto v = resident_u64(*im.store, 64 + 8 * r, h);
    if (!v) return false;
    id = *v;
  }
  if (mode == 0) return true;
  const uint64_t p = w.part.apply(id);
  // An id with no owner on this node leaves as a cut id, so there is no local page to wait for.
  if (p >= w.table.size() || w.table[p] < 0) return true;
  const uint64_t i = static_cast<uint64_t>(w.table[p]);
  if (i >= w.images.size()) return false;
  const WalkImage& owner = w.images[i];
  // An identity owner needs no rank table, since id and rank are equal.
  if (owner.identity) return true;
  return rank_search_resident(*owner.store, owner.facts, id, h);
}

// 0 hot (units added), 1 cold, 2 too big.
int frontier_hot_probe(WalkState& w, uint64_t image, const std::vector<std::span<const uint32_t>>& slices,
                       bool expand, bool id_check, bool route_check, uint64_t budget, uint64_t& units,
                       const GateHooks& h) {
  const WalkImage& im = w.images[image];
  ShardEngine& s = *im.store;
  const fatnode::FatFacts& f = im.facts;
  belt::Belt& b = belt::belt();
  if (fatnode::fat_store_facts(s) == nullptr || !b.armed()) return 1;
  // Destinations and extents are only gathered in the first loop and probed after it, so a
  // frontier over budget answers 2 before the costlier probes start.
  std::vector<uint32_t> inline_dests;
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  for (auto sl : slices) {
    for (uint32_t u : sl) {
      // Each rank costs one unit and each edge one more. The budget is tested before the record is
      // read and again after its edges are added, so a single node of high degree is enough to
      // answer 2.
      if (++units > budget) return 2;
      const uint64_t o = fatnode::node_offset(f, u);
      const uint64_t page = o / 4096 * 4096;
      if (!h.resident(s, fatnode::kNodeKind, page)) return 1;
      uint8_t rec[64];
      if (!b.copy_at(s.belt_file_key, fatnode::kNodeKind, page, o - page, rec, 64)) return 1;
      if ((rec[0] >> 4) != 7) return 1;
      if ((rec[1] & fatnode::kNodeNoLiveEdges) != 0) continue;
      if (id_check && !walk_route_probe(w, image, u, 0, h)) return 1;
      if (!expand) continue;
      if ((rec[1] & fatnode::kNodeOverflow) != 0) {
        const uint64_t deg = load_le32(rec + 12);
        extents.emplace_back(load_le64(rec + 16), deg);
        units += deg;
      } else {
        const uint32_t n = std::min<uint32_t>(rec[6], fatnode::kInlineMax);
        units += n;
        if (route_check) {
          for (uint32_t k = 0; k < n; ++k) inline_dests.push_back(load_le32(rec + 24 + 4 * k));
        }
      }
      if (units > budget) return 2;
    }
  }
  for (uint32_t t : inline_dests) {
    // Destinations at or past node_count are skipped because the expansion drops them as well.
    if (t < f.node_count && !walk_route_probe(w, image, t, 1, h)) return 1;
  }
  for (auto [start, deg] : extents) {
    const uint64_t blocks = fatnode::blocks_of(deg);
    for (uint64_t k = 0; k < blocks; ++k) {
      // Blocks are 64 bytes apart and may run into another page: with start at 4032, block 0 is on
      // page 0 and block 1 on page 4096, so each block's page is checked.
      const uint64_t o = start + 64 * k;
      const uint64_t page = o / 4096 * 4096;
      if (!h.resident(s, fatnode::kNodeKind, page)) return 1;
      // Without a route check it is enough that the block is resident; its destinations matter
      // only when they lead to rank table lookups.
      if (!route_check) continue;
      uint8_t blk[64];
      if (!b.copy_at(s.belt_file_key, fatnode::kNodeKind, page, o - page, blk, 64)) return 1;
      if ((blk[0] >> 4) != 8) return 1;
      const uint32_t c = std::min<uint32_t>(static_cast<uint32_t>(blk[6] | blk[7] << 8), fatnode::kBlockEntries);
      for (uint32_t e = 0; e < c; ++e) {
        const uint32_t t = fatnode::block_dest(blk, e);
        if (t < f.node_count && !walk_route_probe(w, image, t, 1, h)) return 1;
      }
    }
  }
  return 0;
}

}  // namespace

GateHooks default_gate_hooks() {
  GateHooks h;
  h.now_ns = mono_ns;
  // The default never asks for a yield, which leaves the elapsed-time tests to do that.
  h.consume = [](void*, int) { return false; };
  h.resident = belt_resident;
  return h;
}

void local_gate_averages_reset() {
  g_step_ns.store(0);
  g_step_work.store(0);
}

std::pair<uint8_t, uint64_t> local_frontier_step(GateContext& g, WalkState& w, uint32_t level) {
  const uint64_t now = g.hooks.now_ns();
  // A clock reading before the last charge counts as zero elapsed time. The share is a percentage
  // of one millisecond, rounded up and kept within 1 to 100: 255,000 ns is charged as 26, 1 ns as
  // 1, and 3 ms as 100.
  const uint64_t e = now >= g.last_charge_ns ? now - g.last_charge_ns : 0;
  const int percent = static_cast<int>(std::clamp<uint64_t>((e * 100 + 999'999) / 1'000'000, 1, 100));
  // Moved forward before consume is asked, so time charged once is not charged again after a
  // yield.
  g.last_charge_ns = now;
  if (g.hooks.consume(g.env, percent)) return {kVerdictYield, 0};
  const uint64_t c = now >= g.call_start_ns ? now - g.call_start_ns : 0;
  if (c > 999'999) return {kVerdictYield, 0};
  auto it = w.levels.find(level);
  // Nothing to probe here, so the step may run. Zero units also keep this step out of the
  // averages.
  if (it == w.levels.end() || (level >= w.max_level && !w.collect_on)) return {kVerdictRun, 0};
  const uint64_t width =
      std::max<uint64_t>(1, g.hooks.width != 0 ? g.hooks.width : runtime::pool_size_once().width);
  const uint64_t st = g_step_ns.load(std::memory_order_relaxed);
  const uint64_t sw = g_step_work.load(std::memory_order_relaxed);
  // Without a sample the budget is ten units per unit of width. Otherwise q is the time per unit,
  // rounded up, and the budget is what fits in one millisecond: 50,000 ns over 200 units gives q =
  // 250 and 4000 units.
  uint64_t budget = 10 * width;
  uint64_t q = 0;
  if (st != 0 && sw != 0) {
    q = (st + sw - 1) / sw;
    if (q > 0) budget = q > 1'000'000 ? 0 : 1'000'000 / q;
  }
  const bool expand = level < w.max_level;
  bool any_table = false;
  for (const WalkImage& im : w.images) any_table = any_table || !im.identity;
  // Routing reads rank pages only if some image has a table, so with identity images alone the
  // destination probes are skipped.
  const bool route_check = expand && any_table;
  uint64_t units = 0;
  for (size_t i = 0; i < it->second.size(); ++i) {
    FrontierRun& run = *it->second[i];
    if (run.handed() == 0) continue;
    if (run.handed() >= width || run.spilled() != 0) return {kVerdictBig, units};
    if (i >= w.images.size()) return {kVerdictCold, units};
    const bool id_check = w.collect_on && !w.images[i].identity;
    std::vector<std::span<const uint32_t>> slices;
    run.for_each_memory_page([&](const FrontierPage& p) { slices.push_back(p.ranks()); });
    // Images share one budget: each probe gets what the earlier ones left. used is added only
    // after a hot answer, so the units returned with a cold or big verdict cover the images before
    // the failing one.
    const uint64_t left = budget > units ? budget - units : 0;
    uint64_t used = 0;
    const int v = frontier_hot_probe(w, i, slices, expand, id_check, route_check, left, used, g.hooks);
    if (v == 1) return {kVerdictCold, units};
    if (v == 2) return {kVerdictBig, units};
    units += used;
  }
  if (q == 0) return {kVerdictRun, units};
  // Yields if the predicted cost exceeds what is left of the millisecond. With q = 250, 3000 units
  // need 750,000 ns; if 300,000 have passed, only 700,000 remain and the level waits for another
  // slice.
  if (sat_mul(units, q) > (1'000'000 > c ? 1'000'000 - c : 0)) return {kVerdictYield, units};
  return {kVerdictRun, units};
}

DriveOutcome partition_walk_local_drive(LocalWalk& lw, uint64_t depth, GateContext* gate) {
  DriveOutcome out;
  WalkState& w = *lw.walk;
  for (;;) {
    const uint32_t level = lw.level;
    uint64_t units = 0;
    if (gate != nullptr) {
      // The verdict comes before the step, so a stop leaves the level untouched and lw.level still
      // names it for the next slice.
      auto [verdict, u] = local_frontier_step(*gate, w, level);
      if (verdict != kVerdictRun) {
        out.kind = DriveOutcome::kStop;
        out.verdict = verdict;
        return out;
      }
      units = u;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto step = partition_walk_step(w, level, {}, depth);
    const uint64_t d = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    if (!step.ok()) {
      out.kind = DriveOutcome::kError;
      out.level = level;
      out.error = step.error();
      return out;
    }
    lw.micros.push_back(d / 1000);
    if (w.sched_flag && units > 0) {
      // Each new sample weighs one eighth: an average of 800 and a sample of 1600 give (1600 +
      // 5600) / 8 = 900. A time of zero is raised to 1 because zero stands for no sample.
      const uint64_t dd = std::max<uint64_t>(d, 1);
      const uint64_t st = g_step_ns.load(std::memory_order_relaxed);
      g_step_ns.store(st == 0 ? dd : (dd + 7 * st) >> 3, std::memory_order_relaxed);
      const uint64_t sw = g_step_work.load(std::memory_order_relaxed);
      g_step_work.store(sw == 0 ? units : (units + 7 * sw) >> 3, std::memory_order_relaxed);
    }
    lw.visited += step.value().visited;
    lw.work += step.value().edges;
    // Outgoing ids have nowhere to go here, because each step is called with an empty incoming
    // list and no other node takes part.
    if (!step.value().out.empty()) {
      out.kind = DriveOutcome::kError;
      out.level = level;
      out.error = walk_refusal("a node-local walk sent " + std::to_string(step.value().out.size()) +
                               " ids to another node at level " + std::to_string(level + 1) +
                               ": the store is not node-local (the level protocol walks it)");
      return out;
    }
    // Advanced before the loop decides, so lw.level names the first level not yet run.
    lw.level = level + 1;
    if (step.value().more && level < lw.level_limit) continue;
    break;
  }
  if (w.released) {
    out.kind = DriveOutcome::kError;
    out.error = "partition_walk: take_collected on a released walk: the finish fan must run after the collect fan";
    return out;
  }
  auto ids = take_collected(w);
  out.answer.collected = ids.ok() ? std::move(ids.value()) : std::vector<uint64_t>{};
  // The answer is filled from the walk before partition_walk_finish gives up its state.
  out.answer.level_counts = w.level_counts;
  out.answer.micros = std::move(lw.micros);
  out.answer.budget = walk_budget_figures(w);
  out.answer.visited = lw.visited;
  out.answer.work = lw.work;
  partition_walk_finish(w);
  out.kind = DriveOutcome::kDone;
  return out;
}

std::optional<uint8_t> local_begin_verdict(const WalkArgs& a, uint32_t mode, const GateHooks& hooks) {
  // No value means the walk may begin here. Mode 1 skips the checks entirely, while mode 2 leaves
  // before looking at a single seed.
  if (mode == 1) return std::nullopt;
  if (mode == 2) return kLeaveDirtyMode;
  const uint64_t width =
      std::max<uint64_t>(1, hooks.width != 0 ? hooks.width : runtime::pool_size_once().width);
  if (a.seeds.size() >= width) return kVerdictBig;
  // A partition count of zero is raised to 1 so that the modulus is valid.
  const ModConsts part = ModConsts::of(std::max<uint64_t>(a.partitions, 1));
  for (const CutPair& s : a.seeds) {
    const uint64_t g = part.apply(s.first);
    for (size_t k = 0; k < a.shard_gs.size(); ++k) {
      if (a.shard_gs[k] != g) continue;
      ShardEngine& e = *a.images[a.position_image[k]];
      const fatnode::FatFacts* f = fatnode::fat_store_facts(e);
      // Only an image with a rank table needs a search to place a seed, so others cannot make the
      // start cold.
      if (f == nullptr || !f->rank_table) continue;
      if (!rank_search_resident(e, *f, s.first, hooks)) return kVerdictCold;
    }
  }
  return std::nullopt;
}

void local_note_slice(uint64_t cpu_ns, uint64_t wall_ns) {
  runtime::counter_max(runtime::walk_sched_extra[runtime::WalkSchedExtra::kSliceCpuMaxNs], cpu_ns);
  runtime::counter_max(runtime::walk_sched_extra[runtime::WalkSchedExtra::kSliceWallMaxNs], wall_ns);
  if (cpu_ns > 2'000'000) runtime::counter_add(runtime::walk_sched_extra[runtime::WalkSchedExtra::kSlicesOver2ms], 1);
}

unsigned local_note_stop(LocalDrive& d, uint8_t verdict) {
  // A yield keeps the drive here and returns 0. The return code differs from d.reason: cold
  // returns 2 with reason 1, big returns 1 with reason 0, and kLeaveDirtyMode returns 1 with
  // reason 2 and is counted under kMovedBig.
  if (verdict == kVerdictYield) {
    ++d.yields;
    runtime::counter_add(runtime::walk_sched_extra[runtime::WalkSchedExtra::kSliceYields], 1);
    return 0;
  }
  d.reason = verdict == kVerdictCold ? 1 : verdict == kLeaveDirtyMode ? 2 : 0;
  d.moved_level = d.lw.walk ? d.lw.level : 0;
  if (d.reason == 1) {
    runtime::counter_add(runtime::walk_sched_extra[runtime::WalkSchedExtra::kMovedCold], 1);
    return 2;
  }
  runtime::counter_add(runtime::walk_sched_extra[runtime::WalkSchedExtra::kMovedBig], 1);
  return 1;
}

void local_note_finished_normal() { runtime::counter_add(runtime::walk_sched_extra[runtime::WalkSchedExtra::kFinishedNormal], 1); }

DriveOutcome local_slice(LocalDrive& d, bool check, uint32_t mode, GateContext& gate) {
  DriveOutcome out;
  if (!d.lw.walk) {
    if (!d.begin) {
      out.kind = DriveOutcome::kError;
      out.error = "partition_walk_local: a drive with neither a begin nor a walk";
      return out;
    }
    if (check) {
      // Asked before partition_walk_new, so a drive that leaves here still has its begin arguments
      // and no walk.
      if (auto leave = local_begin_verdict(*d.begin, mode, gate.hooks)) {
        out.kind = DriveOutcome::kStop;
        out.verdict = *leave;
        return out;
      }
    }
    auto made = partition_walk_new(*d.begin);
    if (!made.ok()) {
      out.kind = DriveOutcome::kError;
      out.error = made.error();
      return out;
    }
    // max_level has to be copied out before begin is reset.
    d.lw.level_limit = d.begin->max_level;
    d.begin.reset();
    d.lw.walk = std::move(made.value());
    if (d.collect) d.lw.walk->collect_on = true;
  }
  if (!d.lw.walk) {
    out.kind = DriveOutcome::kError;
    out.error = "partition_walk_local: no walk";
    return out;
  }
  // Set again on each slice. The flag holds the arm share at 1 and turns off read-ahead in
  // partition_walk_step. Mode 1 keeps the flag but passes no gate, so such a drive runs to its end
  // without a verdict.
  d.lw.walk->sched_flag = check;
  return partition_walk_local_drive(d.lw, d.depth, check && mode != 1 ? &gate : nullptr);
}

}  // namespace orvane_engine::walks
