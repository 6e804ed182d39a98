/*
 * Turns a batch of ids into the facts their next write depends on: each id goes to its home
 * engine, its current container is fetched there, and the answers return in the caller's order.
 * The generation comes from the engine's presence lookup, while presence and run placement come
 * from the fetched bytes, so an id the fetch missed is looked up again before it may count as
 * absent. A refusal covers the whole batch. object_write_generation is for later, when the write
 * is under way, and can only raise the prior's figure.
 */
#include "orvane_engine/src/objects/priors.hpp"

#include <algorithm>

#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/write/append_validate.hpp"

namespace orvane_engine::objects {

std::string not_owned_text(uint64_t shard) {
  return "objects_member_not_owned: shard " + std::to_string(shard) +
         " is not one of this handle's engines (a cluster object reaches each block on its owner node); nothing "
         "written";
}

std::string head_not_owned_text(uint64_t id) {
  return "objects_member_not_owned: id " + std::to_string(id) + "'s home shard is not one of this handle's engines";
}

std::string generation_exhausted_text(std::span<const uint64_t> ids) {
  runtime::counter_ledger_add(runtime::aia_extra[runtime::AiaExtra::kGenerationExhausted], 1);
  return write::join_ids_text("generation_exhausted", ids,
                              "the record's next write generation would pass u32::MAX (the container's 4-byte "
                              "generation field); a wrap would invert highest-generation-wins");
}

namespace {

// Generations move in steps of 2: 0xFFFFFFFD can still be followed, by 0xFFFFFFFF, but 0xFFFFFFFE
// + 2 would wrap to 0. Callers ask this before they use what next_of gives.
bool exhausted(const read::Presence& p) { return p.found && p.generation >= 0xFFFFFFFEu; }
// An id not found, or found at generation 0, starts at 1; one at generation 5 goes on to 7.
uint32_t next_of(const read::Presence& p) { return p.found && p.generation != 0 ? p.generation + 2 : 1; }

}  // namespace

base::Result<std::vector<ObjectPrior>> object_id_generation(ShardEngine& engine, std::span<const uint64_t> ids) {
  std::vector<uint8_t> buf(ids.size() * 64, 0);
  if (!ids.empty()) read::fetch_execute(engine, ids, buf.data(), buf.size());
  std::vector<ObjectPrior> out(ids.size());
  std::vector<uint64_t> spent;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Asked for every id whatever the fetch brought back, so the generation does not depend on the
    // container being readable or being an object record.
    const read::Presence p = read::id_presence(engine, ids[i]);
    if (exhausted(p)) spent.push_back(ids[i]);
    out[i].next_generation = next_of(p);
  }
  if (!spent.empty()) return base::error(generation_exhausted_text(spent));
  // A slot the fetch left empty is judged only after asking whether the id
  // is there: an id the engine holds but could not produce must not read as
  // absent, or a put would rewrite it blind and leave its old run live.
  std::vector<uint64_t> unseen;
  std::vector<size_t> unseen_at;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint8_t* c = buf.data() + 64 * i;
    // The all-zero test matters for id 0: the id field of an empty slot reads as 0 and would
    // otherwise pass for a match.
    if (load_le64(c + 8) != ids[i] || std::all_of(c, c + 64, [](uint8_t b) { return b == 0; })) {
      unseen.push_back(ids[i]);
      unseen_at.push_back(i);
    }
  }
  if (!unseen.empty()) {
    const read::LocateAnswer located = read::locate_ids(engine, unseen);
    for (size_t k = 0; k < unseen.size(); ++k) {
      const uint8_t s = located.statuses[k];
      if (s == read::kLive || s == read::kCouldNotRead) {
        return base::error("objects_read_failed: id " + std::to_string(unseen[k]) + " is held by " + engine.path +
                           " but its current container could not be read; nothing written");
      }
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint8_t* c = buf.data() + 64 * i;
    ObjectPrior& r = out[i];
    // Another kind of container under the id leaves present at 0, while next_generation already
    // counts its generation.
    if ((c[0] >> 4) != 0x1 || load_le64(c + 8) != ids[i]) continue;
    r.present = 1;
    if (c[0] == kKindRunHead && (c[1] == 1 || c[1] == 2)) {
      const ObjectLayout l = object_head_decode({c, 64});
      // A head that does not decode to a run stays present with is_run 0, so a put replaces it
      // without recording a prior run.
      if (l.fits != kNoRun) {
        r.is_run = 1;
        r.run_offset = load_le64(c + 52);
        r.prefix = l.manifest + l.geometry;
      }
    }
  }
  return out;
}

base::Result<std::vector<ObjectPrior>> owned_object_priors(const ObjectRouting& routing,
                                                           std::span<const uint64_t> ids) {
  std::vector<std::vector<uint64_t>> lists(routing.engines.size());
  // where[e][k] is the batch position of lists[e][k]; the merge at the end needs it to restore the
  // caller's order.
  std::vector<std::vector<size_t>> where(routing.engines.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t home = routing.home(ids[i]);
    const std::optional<size_t> e = routing.engine_of(home);
    if (!e) return base::error(not_owned_text(home));
    lists[*e].push_back(ids[i]);
    where[*e].push_back(i);
  }
  std::vector<size_t> busy;
  for (size_t e = 0; e < lists.size(); ++e) {
    if (!lists[e].empty()) busy.push_back(e);
  }
  std::vector<std::optional<base::Result<std::vector<ObjectPrior>>>> slots(lists.size());
  // Each task fills the slot of its own engine alone, so the tasks share no result.
  run_each(busy, false, [&](size_t e) { slots[e] = object_id_generation(*routing.engines[e], lists[e]); });
  std::vector<ObjectPrior> out(ids.size());
  for (size_t e : busy) {
    if (!slots[e]->ok()) return base::error(slots[e]->error());
    for (size_t k = 0; k < where[e].size(); ++k) out[where[e][k]] = slots[e]->value()[k];
  }
  return out;
}

base::Result<uint32_t> object_write_generation(const ObjectRouting& routing, uint64_t id, uint32_t prior_next) {
  const std::optional<size_t> e = routing.engine_of(routing.home(id));
  if (!e) return base::error(not_owned_text(routing.home(id)));
  const read::Presence p = read::id_presence(*routing.engines[*e], id);
  if (exhausted(p)) {
    const uint64_t one[1] = {id};
    return base::error(generation_exhausted_text(one));
  }
  // When another write has landed since the prior, say prior_next 3 and the engine now at 5,
  // next_of gives 7 and wins.
  return std::max(next_of(p), prior_next);
}

}  // namespace orvane_engine::objects
