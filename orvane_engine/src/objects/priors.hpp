// Priors: what an owned object's next write needs to know of its current
// state on its home engine (present, where its run lies, which generation
// the write must carry), and the generation stamped at write time.
//
// Thread-safety: any thread against live engines; one task per engine runs
// on the worker pool. Nothing reserves a generation between the prior and
// the write.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/objects/routing.hpp"

namespace orvane_engine::objects {

struct ObjectPrior {
  uint32_t next_generation = 1;
  uint8_t present = 0;   // the current container is an object record of this id
  uint8_t is_run = 0;    // ... and a valid run head
  uint64_t run_offset = 0;
  uint64_t prefix = 0;   // M + G of that head
  bool operator==(const ObjectPrior&) const = default;
};

// One prior per id, in id order; an unowned id, an exhausted generation or
// an id the engine holds but could not read refuses the whole call.
base::Result<std::vector<ObjectPrior>> owned_object_priors(const ObjectRouting& routing,
                                                           std::span<const uint64_t> ids);

// The priors of ids on one engine.
base::Result<std::vector<ObjectPrior>> object_id_generation(ShardEngine& engine, std::span<const uint64_t> ids);

// The generation of a write of `id` on its home engine: the larger of the
// engine's next generation now and the prior's.
base::Result<uint32_t> object_write_generation(const ObjectRouting& routing, uint64_t id, uint32_t prior_next);

// The generation_exhausted refusal over `ids` (counted once).
std::string generation_exhausted_text(std::span<const uint64_t> ids);

}  // namespace orvane_engine::objects
