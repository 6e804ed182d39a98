/*
 * Packs the live containers of several shards into fewer log pages. relocate_batch gathers every
 * shard's containers in parallel, picks the shards that would shrink, and writes their packed
 * copies from one buffer in one crossing. Only after the crossing commits does it index the new
 * copies, record the old-to-new offsets and drop stale pages from the belt. Candidates, buffer
 * regions, write items and targets share one index, so their order must stay the same throughout.
 */
#include "orvane_engine/src/write/relocate.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/image/arith_build.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/runtime/core_pin.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/write/active_append.hpp"
#include "orvane_engine/src/store/janitor_slot.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/reloc_file.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/crossing.hpp"

namespace orvane_engine::write {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPerPage = kPage / 64;

// The snapshot counter positions a relocation pass keeps.
constexpr size_t kPasses = 6;
constexpr size_t kRelocated = 8;
constexpr size_t kPagesBefore = 9;
constexpr size_t kPagesAfter = 10;
constexpr size_t kLastPassMs = 13;

void snapshot_add(size_t at, uint64_t v) { runtime::counter_add(runtime::snapshot.slot_at(at), v); }
void snapshot_set(size_t at, uint64_t v) { runtime::counter_set(runtime::snapshot.slot_at(at), v); }

// Wall-clock milliseconds since the epoch; a clock set before the epoch gives 0 instead of
// wrapping to a huge unsigned value.
uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

struct Candidate {
  // Index into both `shards` and `gathered`, which run in the same order.
  size_t shard = 0;
  uint64_t needed = 0;
};

}  // namespace

base::Result<RelocateAnswer> relocate_batch(std::span<const RelocateShard> shards) {
  const store::WriteOriginScope origin(store::WriteOrigin::kRelocation);
  // Checked for the whole batch before any work, so one closed shard refuses all of them.
  for (const RelocateShard& s : shards) {
    if (store::engine_closed(*s.engine)) return base::error(closed_for_write_text(*s.engine));
  }
  for (const RelocateShard& s : shards) {
    // A single shard with a runway ends the batch for all of them, with an empty answer rather
    // than an error.
    if (s.engine->runway.get() != nullptr) {
      runtime::counter_add(runtime::runway_extra.slot_at(10), 1);
      return RelocateAnswer{};
    }
  }
  // The shards' gathers read their logs side by side.
  std::vector<std::optional<base::Result<RelocGather>>> parts(shards.size());
  runtime::Tasks tasks;
  for (size_t i = 0; i < shards.size(); ++i) {
    // Each task fills only its own element of `parts`, so no lock is needed. The live index is
    // caught up before the gather runs.
    tasks.emplace_back([&, i] {
      shards[i].engine->store->live.catch_up();
      parts[i].emplace(relocate_gather(*shards[i].engine, shards[i].ids));
    });
  }
  runtime::run_scoped(std::move(tasks));
  std::vector<RelocGather> gathered;
  gathered.reserve(shards.size());
  for (auto& part : parts) {
    if (!part) runtime::panic("run_scoped ran every gather task");
    if (!part->ok()) return base::error(part->error());
    gathered.push_back(std::move(part->value()));
  }

  RelocateAnswer answer;
  std::vector<Candidate> candidates;
  uint64_t widest = 0;
  for (size_t i = 0; i < gathered.size(); ++i) {
    const RelocGather& g = gathered[i];
    // Rounded up to whole pages of 64 containers: 130 containers need 3 pages. Gathered from 5
    // pages they make a candidate, gathered from 3 they do not.
    const uint64_t needed = (g.count + kPerPage - 1) / kPerPage;
    answer.pages_before += g.pages;
    if (g.count > 0 && needed < g.pages) {
      candidates.push_back({i, needed});
      answer.pages_after += needed;
      widest = std::max(widest, needed);
    } else {
      // A shard left alone counts its present pages, so that the before and after totals cover the
      // same shards.
      answer.pages_after += g.pages;
    }
  }
  // A janitor asked to stop writes nothing more (its flag, or the stop word
  // its builds poll on this thread).
  const std::atomic<bool>* stop = store::janitor_stop_slot();
  const std::atomic<uint8_t>* build_stop = image::arith_build_context().stop;
  // Tested after the gathers and before the first write; the answer then gives equal page totals,
  // meaning nothing was saved.
  if ((stop != nullptr && stop->load(std::memory_order_acquire)) ||
      (build_stop != nullptr && build_stop->load(std::memory_order_acquire) != 0)) {
    return RelocateAnswer{0, answer.pages_before, answer.pages_before};
  }
  snapshot_add(kPasses, 1);
  snapshot_set(kLastPassMs, now_ms());
  if (candidates.empty()) return RelocateAnswer{0, answer.pages_before, answer.pages_before};

  // One buffer: region i is candidate i's packed containers, padded to P pages.
  const uint64_t region = widest * kPage;
  io::PageBuf buf = io::page_buf_alloc(region * candidates.size());
  const Container pad = pad_container();
  std::vector<AnchoredItem> items;
  for (size_t c = 0; c < candidates.size(); ++c) {
    const RelocGather& g = gathered[candidates[c].shard];
    uint8_t* at = buf.addr() + region * c;
    std::memcpy(at, g.bytes.data(), g.count * 64);
    for (uint64_t k = g.count; k < region / 64; ++k) std::memcpy(at + 64 * k, pad.data(), 64);
    items.push_back({shards[candidates[c].shard].engine, region});
  }
  auto crossing = anchored_write(items);
  if (!crossing.ok()) return base::error(crossing.error());
  const std::vector<TargetPair> targets = crossing_targets(crossing.value(), items, 0, items.size());
  std::vector<PageRun> runs;
  // Runs are in pages of the buffer: with a widest of 5, the second candidate's run starts at page
  // 5 and is 5 pages long.
  for (size_t c = 0; c < candidates.size(); ++c) runs.push_back({c * widest, widest});
  // A failed write aborts the crossing before returning, and the abort's text becomes the error.
  if (auto w = write_run_blocks(targets, runs, buf.addr()); !w.ok()) {
    return base::error(crossing_abort(std::move(crossing.value()), io::IoError::msg(w.error())).text());
  }
  // Must succeed before the loop below: until then neither the live index nor the relocation
  // record is told of the new copies.
  if (auto r = crossing_commit(std::move(crossing.value())); !r.ok()) return base::error(r.error());

  for (size_t c = 0; c < candidates.size(); ++c) {
    const RelocGather& g = gathered[candidates[c].shard];
    store::ShardEngine& engine = *targets[c].engine;
    const uint64_t e = targets[c].offset;
    const LiveFold fold = live_fold_plan(engine, g.bytes.data(), e, g.count);
    append_live_fold(engine, fold, g.bytes.data());
    std::vector<store::RelocPair> pairs;
    pairs.reserve(g.count);
    // Copy k lies at e + 64 * k because the buffer kept the gather's order: with e at 8192,
    // container 3 moves to 8384. The loop ends at g.count, so padding gets no pair.
    for (uint64_t k = 0; k < g.count; ++k) pairs.push_back({g.offsets[k], e + 64 * k});
    // Old pages whose every slot is now relocated hold nothing a read
    // wants: they leave the belt. The record names them from the mask it
    // installs; the ring's entries of this pass are the new copies, which
    // mark nothing on the old pages that the record does not.
    std::vector<uint64_t> stale;
    (void)store::reloc_record(engine, pairs, &stale);
    if (!stale.empty()) belt::belt().invalidate(engine.belt_file_key, belt::kKindLog, stale);
    answer.relocated += g.count;
  }
  snapshot_add(kRelocated, answer.relocated);
  snapshot_set(kPagesBefore, answer.pages_before);
  snapshot_set(kPagesAfter, answer.pages_after);
  // The guard keeps the unsigned subtraction from wrapping.
  if (answer.pages_before > answer.pages_after) {
    runtime::counter_add(runtime::janitor_extra.slot_at(0), answer.pages_before - answer.pages_after);
  }
  return answer;
}

}  // namespace orvane_engine::write
