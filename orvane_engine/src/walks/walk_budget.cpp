/*
 * Admission adds a walk's bytes to one process-wide atomic total and release subtracts them, both
 * through compare-exchange loops instead of a lock. Each admitted amount has to be released once,
 * or the total drifts and later admissions are judged wrongly. Some refusal helpers also bump the
 * refusal counter while others only build the text.
 */
#include "orvane_engine/src/walks/walk_budget.hpp"

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/memory.hpp"
#include "orvane_engine/src/runtime/settings.hpp"

namespace orvane_engine::walks {

std::atomic<uint64_t>& walk_inflight_bytes() {
  static std::atomic<uint64_t> total{0};
  return total;
}

std::atomic<uint64_t>& walk_live_count() {
  static std::atomic<uint64_t> live{0};
  return live;
}

uint64_t walk_next_id() {
  // Ids start at 1; relaxed order is enough because only uniqueness matters.
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::optional<uint64_t> walk_node_admit(uint64_t need, uint64_t limit, bool count_refusal) {
  std::atomic<uint64_t>& total = walk_inflight_bytes();
  uint64_t seen = total.load(std::memory_order_acquire);
  for (;;) {
    // An empty node admits any need, so an oversized walk can still run alone: with limit 100, 150
    // enters at total 0, then 10 is refused and 150 returned.
    if (seen != 0 && sat_add(seen, need) > limit) {
      if (count_refusal) runtime::counter_add(runtime::walk_extra[runtime::WalkExtra::kRefusals], 1);
      return seen;
    }
    // A failed exchange reloads seen, so the limit is judged again on the fresh total.
    if (total.compare_exchange_weak(seen, seen + need, std::memory_order_acq_rel)) return std::nullopt;
  }
}

void walk_node_release(uint64_t bytes) {
  if (bytes == 0) return;
  std::atomic<uint64_t>& total = walk_inflight_bytes();
  uint64_t seen = total.load(std::memory_order_acquire);
  // Clamping at 0 keeps an excess release from wrapping to a huge total that would refuse later
  // walks.
  while (!total.compare_exchange_weak(seen, seen >= bytes ? seen - bytes : 0, std::memory_order_acq_rel)) {
  }
}

std::string walk_refusal_text(std::string_view text) { return "walk_budget_refused: " + std::string(text); }

std::string walk_refusal(std::string_view text) {
  runtime::counter_add(runtime::walk_extra[runtime::WalkExtra::kRefusals], 1);
  return walk_refusal_text(text);
}

std::string walk_labelled_refusal(uint64_t total, std::string_view what, uint64_t need, uint64_t limit) {
  return walk_refusal_text("in flight: the walks live on this node hold " + std::to_string(total) + " B, " +
                           std::string(what) + " needs " + std::to_string(need) + " B, and the node admits " +
                           std::to_string(limit) + " B over all its walks: retry when a walk finishes");
}

std::string walk_error_text(std::string text) {
  // Counts only texts that begin with this prefix; the text itself passes through unchanged.
  if (text.rfind("walk_spill_refused", 0) == 0) runtime::counter_add(runtime::walk_extra[runtime::WalkExtra::kRefusals], 1);
  return text;
}

uint64_t walk_chunk_ranks() { return runtime::walk_chunk_ranks(runtime::walk_pool_bytes()); }

}  // namespace orvane_engine::walks
