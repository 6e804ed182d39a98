// The janitor's relocation step: the ids readers asked for in two steps in
// a row, whose containers lie spread over at least twice the pages they
// need, rewritten together at the log's tail; then, while foreground reads
// are in flight, a pause that keeps the janitor's share of the time near
// KORVEL_JANITOR_SHARE_PCT.
//
// Thread-safety: steps of one shard are serialised over its two step sets
// by the engine's relocation mutex, held only while the sets change.
#pragma once

#include <cstdint>

#include "base/src/result.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::residency {

struct JanitorStepOutcome {
  uint64_t relocated = 0;
  uint64_t pages_before = 0;
  uint64_t pages_after = 0;
};

// One step over at most `cap` drained ids (0: no cap). A failed relocation
// is the answer (the sets were updated first).
base::Result<JanitorStepOutcome> janitor_step(store::ShardEngine& engine, uint64_t cap);

// How long a step of `elapsed_ns` waits while foreground reads are in
// flight, for a janitor share of `share` percent: elapsed x (100 - share) /
// share, at most 10 s; 0 at a share of 100.
uint64_t janitor_pace_wait_ns(uint64_t elapsed_ns, uint32_t share);

// Steps that paced, and the nanoseconds they waited, process-wide.
uint64_t janitor_paced_steps();
uint64_t janitor_paced_ns();

}  // namespace orvane_engine::residency
