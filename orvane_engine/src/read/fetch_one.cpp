#include "orvane_engine/src/read/fetch_one.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/dead_plane.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/read/fetch_planner.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::read {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPageMask = ~(kPage - 1);

bool carries(const Container& c, uint64_t id) { return container_id(c.data()) == id && !container_is_empty(c.data()); }

FetchOneAnswer found(const Container& c) { return {FetchOneAnswer::kFound, c}; }

FetchOneAnswer not_found(const store::ResolveContext& ctx, uint64_t id) {
  return {store::id_state_one(ctx, id) != 0 ? FetchOneAnswer::kDeleted : FetchOneAnswer::kAbsent, {}};
}

// Whether the id still has a live container in the log: its page, not the
// id, is what could not be read.
bool still_live(store::ShardEngine& engine, const store::ResolveContext& ctx, uint64_t id) {
  if (engine.store->live.image_backed.load(std::memory_order_acquire)) return store::live_id_resolve(ctx, id).live;
  if (engine.store->live.dead_plane().is_dead(id)) return false;
  uint64_t offset = store::kNoOffset;
  resolve_ids_to_offsets(engine, std::span(&id, 1), std::span(&offset, 1));
  return offset != store::kNoOffset;
}

// The container at log offset `m` through the warm table.
FetchOneAnswer warm_fetch(store::ShardEngine& engine, const store::ResolveContext& ctx, uint64_t id, uint64_t m) {
  io::WarmPageTable& table = engine.warm.get();
  const uint64_t page = m & kPageMask;
  const uint64_t pos = m & (kPage - 1);
  io::TierStats& tier = engine.tier;
  Container c{};
  const auto read_into_table = [&] {
    const uint64_t one[] = {page};
    return prefetch_pages_into_ring(engine, one, table, 1) == 1 && io::warm_read(table, page, pos, c.data(), 64);
  };
  if (io::warm_read(table, page, pos, c.data(), kContainerBytes)) {
    if (tier.recording()) tier.note_sighting(page);
  } else if (read_into_table()) {
    if (tier.recording()) {
      tier.note_disk_read(page);
      tier.add_disk_pages(1);
    }
  } else {
    c.fill(0);
    fetch_execute(engine, std::span(&id, 1), c.data(), kContainerBytes);
    if (container_is_empty(c.data())) {
      if (still_live(engine, ctx, id)) return {FetchOneAnswer::kCouldNotRead, {}};
      return not_found(ctx, id);
    }
  }
  if (carries(c, id)) return found(c);
  runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kStaleContainers], 1);
  if (read_into_table() && carries(c, id)) return found(c);
  const std::string line = "[read] " + engine.path + ": id " + std::to_string(id) + " resolves to log offset " +
                           std::to_string(m) + " whose container holds id " + std::to_string(container_id(c.data())) +
                           " on the DEVICE as well: NOT served\n";
  std::fputs(line.c_str(), stderr);
  return not_found(ctx, id);
}

// Where a fetch on an image-backed store finds the id's current container
// when that is a live container in the log; none when the image slot
// serves the id, the id is deleted or unknown (the planner answers those).
// `lr` is the id's live map entry. Ids only the image holds never reach the
// resolver: it would read their image slot on every call.
std::optional<uint64_t> live_log_offset(store::ShardEngine& engine, const store::ResolveContext& ctx, uint64_t id,
                                        const std::optional<store::LiveIdValue>& lr) {
  const uint64_t n = std::max<uint64_t>(engine.n_shards, 1);
  const bool plane_may_answer = id / n >= store::kLargeIdFloor || ctx.plane_gate_on;
  if (!lr) {
    if (!plane_may_answer) return std::nullopt;
  } else if ((lr->flags & store::kLiveDead) != 0 && !plane_may_answer) {
    return std::nullopt;
  } else if (!plane_may_answer && (lr->flags & store::kLiveSparseOnly) == 0) {
    // Without a slot of the id in the image the map's entry is current.
    const bool image_slot = engine.data_files.peek([&](const io::DataFiles* files) {
      if (files == nullptr) return false;
      store::ImageHandle h;
      h.dense_slots = files->slot_count;
      h.vector_slots = files->second_slot_count;
      h.has_vector = files->second != nullptr;
      return store::image_slot_offset(n, engine.shard_index, h, id).has_value();
    });
    if (!image_slot) return lr->offset;
  }
  const store::LiveLocation at = store::live_id_resolve(ctx, id);
  if (!at.live || at.log_offset == store::kNoOffset) return std::nullopt;
  return at.log_offset;
}

FetchOneAnswer fetch_attempt(store::ShardEngine& engine, const store::ResolveContext& ctx, uint64_t id) {
  store::LiveIndex& live = engine.store->live;
  if (live.image_backed.load(std::memory_order_acquire)) {
    engine.access_log.note_one(id);
    if (store::RecentWriteRing* ring = live.ring(); ring != nullptr && ring->unapplied() != 0) live.catch_up();
    const std::optional<store::LiveIdValue> lr = live.find_live(id);
    // A current copy in the log is read through the warm table, as on a
    // store without an image; grid stores keep to the planner, which knows
    // their run headers.
    if (!engine.holds_grid_runs) {
      if (const std::optional<uint64_t> m = live_log_offset(engine, ctx, id, lr)) return warm_fetch(engine, ctx, id, *m);
    }
    // The planner weighs the live record against the image slot with both
    // pages from the belt.
    io::IoResult<std::optional<Container>> planned = fetch_plan_one(engine, id, lr);
    if (planned.ok()) {
      if (planned.value()) return found(*planned.value());
      return not_found(ctx, id);
    }
    // The plan's pages could not be read: one more try, id by id; what the
    // id holds stays unknown when that fails too.
    if (const std::optional<Container> c = store::resolve_ids_for_read(ctx, id); c && carries(*c, id)) return found(*c);
    return {FetchOneAnswer::kCouldNotRead, {}};
  }
  if (live.dead_plane().is_dead(id)) return not_found(ctx, id);
  uint64_t offset = store::kNoOffset;
  resolve_ids_to_offsets(engine, std::span(&id, 1), std::span(&offset, 1));
  if (offset == store::kNoOffset) return not_found(ctx, id);
  engine.access_log.note_one(id);
  return warm_fetch(engine, ctx, id, offset);
}

}  // namespace

FetchOneAnswer fetch_one(store::ShardEngine& engine, uint64_t id) {
  const store::ResolveContext ctx = store::engine_resolve_context(engine);
  // Absence is judged after the fetch missed: a write that landed between
  // the two would make a live id answer absent, so such a miss is fetched
  // again.
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const FetchOneAnswer a = fetch_attempt(engine, ctx, id);
    if (a.outcome != FetchOneAnswer::kAbsent || !store::shard_resolve_ids(ctx, id).found) return a;
  }
  // The shard keeps naming a container for the id that no read serves (its
  // copy holds another id on the device too): what the id holds cannot be
  // read, which is not the same as absent.
  return {FetchOneAnswer::kCouldNotRead, {}};
}

}  // namespace orvane_engine::read
