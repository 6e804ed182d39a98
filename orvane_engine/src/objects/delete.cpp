/*
 * Sorts the ids by home engine and runs one task for each engine that has some. A task looks up
 * what each id held before, appends the tombstones, and then records the containers of the
 * replaced runs as moved to them. The lookup precedes the append so that it sees the runs being
 * deleted, and the relocation comes last because it needs the tombstones' offsets.
 */
#include "orvane_engine/src/objects/delete.hpp"

#include <cstdio>
#include <optional>
#include <unordered_map>
#include <vector>

#include "orvane_engine/src/objects/priors.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/reloc_file.hpp"
#include "orvane_engine/src/write/tombstone.hpp"

namespace orvane_engine::objects {

namespace {

// Counts pairs, not failed calls. Relaxed order is enough, as no other data is published through
// it.
std::atomic<uint64_t> g_records_lost{0};

base::Result<uint64_t> object_delete_task(ShardEngine& engine, std::span<const uint64_t> ids) {
  auto priors = object_id_generation(engine, ids);
  if (!priors.ok()) return base::error(priors.error());
  std::vector<write::PlacedTombstone> placed;
  auto written = write::tombstone_append(engine, ids, false, &placed);
  if (!written.ok()) return written;
  std::unordered_map<uint64_t, uint64_t> at;
  for (const write::PlacedTombstone& p : placed) at.emplace(p.id, p.log_offset);
  std::vector<RelocTriple> triples;
  for (size_t i = 0; i < ids.size(); ++i) {
    const ObjectPrior& p = priors.value()[i];
    const auto it = at.find(ids[i]);
    // An id that held no run, or for which no tombstone was placed, has nothing to relocate.
    if (p.is_run && it != at.end()) triples.push_back({p.run_offset, p.prefix, it->second});
  }
  prior_run_relocate(engine, triples);
  return written;
}

}  // namespace

uint64_t relocation_records_lost() { return g_records_lost.load(std::memory_order_relaxed); }

void prior_run_relocate(ShardEngine& engine, std::span<const RelocTriple> triples) {
  std::vector<store::RelocPair> pairs;
  for (const RelocTriple& t : triples) {
    // The bound is inclusive because k = 0 is the head itself: prefix 2 at offset 4096 gives 4096,
    // 4160 and 4224.
    for (uint64_t k = 0; k <= t.prefix; ++k) {
      const uint64_t old = t.run_offset + 64 * k;
      // Keeps pairs pointing forward in the log; a container at or past the new offset is left
      // out.
      if (old < t.new_offset) pairs.push_back({old, t.new_offset});
    }
  }
  if (pairs.empty()) return;
  const io::IoResult<uint64_t> recorded = store::reloc_record(engine, pairs);
  if (recorded.ok()) {
    // Every pair of the run is recorded now: the live catch-up may have
    // recorded the head's own rewrite first, which this call then skips.
    runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kRelocPairs], pairs.size());
    return;
  }
  // The superseded containers stay live to the log's scans: say so, since
  // the put or delete that caused it still answers ok.
  g_records_lost.fetch_add(pairs.size(), std::memory_order_relaxed);
  std::string lost;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) lost += ", ";
    lost += "(" + std::to_string(pairs[i].from) + ", " + std::to_string(pairs[i].to) + ")";
  }
  std::fprintf(stderr, "[objects] %s: %zu relocation pairs not recorded (%s): %s\n", engine.path.c_str(),
               pairs.size(), recorded.error().text().c_str(), lost.c_str());
}

base::Result<uint64_t> owned_objects_delete(const ObjectRouting& routing, std::span<const uint64_t> ids) {
  std::vector<std::vector<uint64_t>> lists(routing.engines.size());
  for (const uint64_t id : ids) {
    const std::optional<size_t> e = routing.engine_of(routing.home(id));
    // Routing finishes before any task starts, so an id that is not owned here stops the call with
    // no tombstone written.
    if (!e) return base::error(not_owned_text(routing.home(id)));
    lists[*e].push_back(id);
  }
  std::vector<size_t> busy;
  for (size_t e = 0; e < lists.size(); ++e) {
    if (!lists[e].empty()) busy.push_back(e);
  }
  std::vector<std::optional<base::Result<uint64_t>>> slots(lists.size());
  // Each task writes only the slot of its own engine, so the slots need no lock; they are read
  // once run_each has returned.
  run_each(busy, false, [&](size_t e) { slots[e] = object_delete_task(*routing.engines[e], lists[e]); });
  uint64_t total = 0;
  for (size_t e : busy) {
    if (!slots[e]->ok()) return base::error(slots[e]->error());
    total += slots[e]->value();
  }
  return total;
}

}  // namespace orvane_engine::objects
