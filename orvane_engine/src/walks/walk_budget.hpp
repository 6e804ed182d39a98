// The node-wide accounting of partition walks: the bytes admitted to all
// live walks of this process (`walk_inflight_bytes`), the live walk count,
// walk ids, the admission rule and the refusal texts every walk Part shares.
//
// Only the visited state, the expansion-chunk transient, collected answers
// and range-bucket switches are admitted here; frontier pages spill to run
// files instead. The first walk on an idle node is admitted whatever it
// needs: a node whose total is 0 never refuses.
//
// Thread-safety: the totals are process-wide atomics changed only by
// compare-exchange (admission) and atomic subtraction (release).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane_engine::walks {

std::atomic<uint64_t>& walk_inflight_bytes();
std::atomic<uint64_t>& walk_live_count();
// The next walk id of this process (1, 2, ...).
uint64_t walk_next_id();

// Admits `need` against `limit`: a total of 0 takes any need; otherwise the
// total plus need (saturating) must not pass the limit. Answers nullopt when
// admitted, else the total read (and counts one refusal).
std::optional<uint64_t> walk_node_admit(uint64_t need, uint64_t limit, bool count_refusal = true);
// Gives bytes back (never below 0).
void walk_node_release(uint64_t bytes);

// "walk_budget_refused: {text}", counting one refusal.
std::string walk_refusal(std::string_view text);
// The same text without counting (the admission counted it already).
std::string walk_refusal_text(std::string_view text);
// The labelled admission refusal: "in flight: the walks live on this node
// hold {total} B, {what} needs {need} B, and the node admits {limit} B over
// all its walks: retry when a walk finishes", wrapped.
std::string walk_labelled_refusal(uint64_t total, std::string_view what, uint64_t need, uint64_t limit);

// The error text a walk answers; a "walk_spill_refused" text also counts a
// refusal.
std::string walk_error_text(std::string text);

// The expansion chunk figure C (KORVEL_WALK_CHUNK_RANKS, read at each call).
uint64_t walk_chunk_ranks();

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace orvane_engine::walks
