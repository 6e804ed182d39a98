#include "orvane_engine/src/write/tombstone.hpp"

#include <optional>
#include <string>
#include <unordered_set>

#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/append_validate.hpp"

namespace orvane_engine::write {

namespace {

// The ids whose current container is a vector RUN header carrying the id.
std::vector<uint64_t> vector_held_ids(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  std::vector<uint8_t> fetched(ids.size() * kContainerBytes, 0);
  if (!ids.empty()) read::fetch_execute(engine, ids, fetched.data(), fetched.size());
  std::vector<uint64_t> held;
  std::unordered_set<uint64_t> seen;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint8_t* c = fetched.data() + i * kContainerBytes;
    if (c[kAtKind] == kKindVectorRun && container_id(c) == ids[i] && seen.insert(ids[i]).second) held.push_back(ids[i]);
  }
  return held;
}

}  // namespace

std::optional<uint32_t> next_write_generation(bool found, uint32_t generation) {
  if (!found || generation == 0) return 1;
  if (generation >= kGenerationLast) return std::nullopt;
  return generation + 2;
}

base::Result<uint64_t> tombstone_append(store::ShardEngine& engine, std::span<const uint64_t> ids, bool edge,
                                        std::vector<PlacedTombstone>* placed) {
  if (!edge && engine.store->holds_vector_runs.load(std::memory_order_acquire)) {
    const std::vector<uint64_t> held = vector_held_ids(engine, ids);
    if (!held.empty()) {
      runtime::counter_bump(runtime::vec_run_extra[runtime::VecRunExtra::kValidationRefusals], 1);
      return base::error("vector_delete_refused: " + std::to_string(held.size()) +
                         " id(s) hold a vector (layout 2), e.g. " + first_ids_text(held) + ": a vector delete lands with RUN-DEAD (VECTOR-DIM-CAP stage 2); nothing was written");
    }
  }

  const store::ResolveContext ctx = store::engine_resolve_context(engine);
  std::unordered_set<uint64_t> seen;
  std::vector<uint8_t> buffer;
  std::vector<uint64_t> built;
  std::vector<uint64_t> exhausted;
  for (uint64_t id : ids) {
    if (!seen.insert(id).second) continue;
    uint32_t gen = 1;
    if (!edge) {
      if (store::id_is_dead(ctx, id)) continue;
      const read::Presence p = read::id_presence(engine, id);
      const std::optional<uint32_t> next = next_write_generation(p.found, p.generation);
      if (!next) {
        exhausted.push_back(id);
        continue;
      }
      gen = *next;
    }
    const Container c = tombstone_container(id, gen, edge);
    buffer.insert(buffer.end(), c.begin(), c.end());
    built.push_back(id);
  }
  if (!exhausted.empty()) {
    runtime::counter_bump(runtime::aia_extra[runtime::AiaExtra::kGenerationExhausted], 1);
    return base::error(join_ids_text("generation_exhausted", exhausted,
                                     "the record's next write generation would pass u32::MAX (the container's "
                                     "4-byte generation field); a wrap would invert highest-generation-wins"));
  }
  if (!edge) runtime::counter_bump(runtime::aia_extra[runtime::AiaExtra::kGenerationsWritten], built.size());
  if (built.empty()) return uint64_t{0};

  // Validated and appended as shard_append/2 appends its batch.
  base::Result<uint64_t> start = shard_append_body(engine, buffer.data(), buffer.size());
  if (!start.ok()) return base::error(start.take_error());
  if (placed != nullptr) {
    for (size_t i = 0; i < built.size(); ++i) placed->push_back({built[i], start.value() + kContainerBytes * i});
  }
  return uint64_t{built.size()};
}

}  // namespace orvane_engine::write
