// The residency room: what a shard holds in memory and the upkeep that keeps
// it so: the access-log drains, the residency statistics, the resident purge,
// and the core janitor's cycle with its steps (plane merge and reclaim, edge
// back-fill, legacy image rebuild, relocation of hot ids). The lifecycle's
// janitor reaches the cycle only through the seams this room installs in the
// store; a cycle runs on its shard's janitor thread, one at a time. Callers:
// dravik's residency NIFs (which install the cycle at load) and benchmarks.
//
// The core janitor's cycle: in a fixed order, the pending column census, the
// legacy partition image rebuild, the arith image refresh, the ID-run plane's
// merge and reclaim, its edge back-fill and the relocation of hot ids. The
// store's janitor thread runs it once per tick while it is not paused.
//
// Thread-safety: one cycle at a time per shard (its janitor thread).
#pragma once

#include <cstdint>

#include "orvane_engine/src/lifecycle/janitor.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::residency {

// One cycle; false when the janitor gives up (the fifth relocation step in a
// row failed).
bool janitor_cycle_steps(store::ShardEngine& engine, const lifecycle::JanitorPacing& pacing, lifecycle::JanitorRun& run);

// Puts the cycle and the plane's janitor entry in the store's janitor seams;
// idempotent.
void install_janitor_work() noexcept;

// The arith refresh the cycle runs: none when the image is not active or
// the log is at most 64 MiB past it, else whether it is urgent (more than
// 128 MiB).
enum class RefreshDue : uint8_t { kNone, kNormal, kUrgent };
RefreshDue arith_refresh_due(uint64_t durable_end, uint64_t image_watermark, bool arith_active);

}  // namespace orvane_engine::residency
