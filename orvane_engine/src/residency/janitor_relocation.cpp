/*
 * Turns drained access records into one relocation batch per step and then slows the thread down
 * while foreground reads are in flight. Records are reduced to distinct ids; in recurring mode an
 * id moves when it was also in the previous batch and the estimate finds the move worthwhile. The
 * engine's two relocation sets carry that memory from step to step under their own mutex, which is
 * released before the relocation starts.
 */
#include "orvane_engine/src/residency/janitor_relocation.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/residency/access_drain.hpp"
#include "orvane_engine/src/runtime/monotonic_sleep.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/lifecycle/janitor.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/crossing.hpp"
#include "orvane_engine/src/write/relocate.hpp"

namespace orvane_engine::residency {

namespace {

// Totals over all shards of the process. Relaxed order is enough because no other data is
// published through them.
std::atomic<uint64_t> g_paced_steps{0};
std::atomic<uint64_t> g_paced_ns{0};

constexpr uint64_t kMaxWaitNs = 10'000'000'000ull;
constexpr uint64_t kMinSliceNs = 100'000;
constexpr uint64_t kMaxSliceNs = 50'000'000;

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The step's background mark, put back as it was at the end.
struct BackgroundIo {
  // Set for the whole step and restored on every way out, exceptions included. pace returns at
  // once on a thread without this mark.
  BackgroundIo() : previous(io::thread_background_io) { io::thread_background_io = true; }
  ~BackgroundIo() { io::thread_background_io = previous; }
  BackgroundIo(const BackgroundIo&) = delete;
  BackgroundIo& operator=(const BackgroundIo&) = delete;
  bool previous;
};

bool foreground_reads() { return io::foreground_reads_in_flight.load(std::memory_order_acquire) != 0; }

void pace(uint64_t step_start) {
  if (!io::thread_background_io || !foreground_reads()) return;
  const uint32_t share = runtime::janitor_share_pct();
  const uint64_t elapsed = steady_ns() - step_start;
  const uint64_t wait = janitor_pace_wait_ns(elapsed, share);
  if (wait == 0) return;
  // The sleep is cut into slices about as long as the work was, between 0.1 ms and 50 ms, so a
  // stop request or the end of the foreground reads is noticed after at most about one slice.
  const uint64_t slice = std::clamp(elapsed, kMinSliceNs, kMaxSliceNs);
  const std::atomic<bool>* stop = store::janitor_stop_slot();
  const uint64_t start = steady_ns();
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_acquire)) break;
    const uint64_t waited = steady_ns() - start;
    if (waited >= wait) break;
    runtime::sleep_monotonic(std::chrono::nanoseconds(std::min(slice, wait - waited)));
    // With no foreground read left there is nobody to yield to, so the rest of the wait is
    // dropped.
    if (!foreground_reads()) break;
  }
  g_paced_steps.fetch_add(1, std::memory_order_relaxed);
  g_paced_ns.fetch_add(steady_ns() - start, std::memory_order_relaxed);
}

}  // namespace

// The wait that makes the work `share` percent of work plus wait: 3 ms at share 25 gives 3 x 75 /
// 25 = 9 ms, and 3 of 12 ms is 25 percent. A share of 0 counts as 1, and the result is capped at
// 10 seconds.
uint64_t janitor_pace_wait_ns(uint64_t elapsed_ns, uint32_t share) {
  if (share >= 100) return 0;
  if (share == 0) share = 1;
  // The 128-bit product cannot overflow, so the cap is applied to the true value.
  unsigned __int128 w = static_cast<unsigned __int128>(elapsed_ns) * (100 - share) / share;
  return w > kMaxWaitNs ? kMaxWaitNs : static_cast<uint64_t>(w);
}

uint64_t janitor_paced_steps() { return g_paced_steps.load(std::memory_order_relaxed); }
uint64_t janitor_paced_ns() { return g_paced_ns.load(std::memory_order_relaxed); }

base::Result<JanitorStepOutcome> janitor_step(store::ShardEngine& engine, uint64_t cap) {
  const BackgroundIo background;
  const std::vector<uint64_t> batch = drain_access_capped(engine, cap);
  // Returns before the sets are touched, so the previous batch is still there for the next step to
  // compare with.
  if (batch.empty()) return JanitorStepOutcome{};
  const bool recur = runtime::janitor_recur();

  std::vector<uint64_t> uniq;
  std::vector<uint64_t> hot;
  bool gain_ok = true;
  {
    store::ShardEngine::RelocationSets& sets = engine.relocation_sets;
    std::lock_guard<std::mutex> lock(sets.mu);
    const size_t room = std::max<size_t>(batch.size(), 4096);
    // clear() may keep the bucket array, so a set grown by one huge batch is replaced instead. For
    // a batch of 100 ids room is 4096, and the set is replaced above 16384 buckets.
    if (4 * room < sets.current.bucket_count()) {
      sets.current = std::unordered_set<uint64_t>();
    } else {
      sets.current.clear();
    }
    sets.current.reserve(batch.size());
    uniq.reserve(batch.size());
    for (const uint64_t id : batch) {
      // Keeps the first occurrence of an id, so uniq stays in drain order.
      if (sets.current.insert(id).second) uniq.push_back(id);
    }
    if (recur) {
      const write::HotEstimate est = write::relocate_hot_ids(engine, uniq);
      gain_ok = est.worth_moving;
      // The first batch has no predecessor and so moves nothing.
      if (est.worth_moving && !sets.previous.empty()) {
        for (const uint64_t id : uniq) {
          if (sets.previous.count(id) != 0) hot.push_back(id);
        }
      }
      // Done even when the move is not worthwhile, so the next step compares with this batch; the
      // older set becomes the one to be cleared and refilled.
      std::swap(sets.current, sets.previous);
    } else {
      hot = uniq;
    }
  }

  // Starts after the drain and the estimate, so the pause is measured against the relocation
  // alone.
  const uint64_t step_start = steady_ns();
  JanitorStepOutcome out;
  if (!hot.empty()) {
    const write::RelocateShard one[] = {{&engine, hot}};
    auto done = write::relocate_batch(one);
    // A failed batch skips both the pause and the statistics line.
    if (!done.ok()) return base::error(done.error());
    out = {done.value().relocated, done.value().pages_before, done.value().pages_after};
  }
  pace(step_start);
  if (runtime::janitor_stats()) {
    // The drained figure is the number of distinct ids, not of access records.
    const std::string line =
        "[janitor-step shard " + std::to_string(engine.store ? engine.store->live.shard_index.load() : 0) +
        "] drained=" + std::to_string(uniq.size()) + " gain_ok=" + (gain_ok ? "true" : "false") +
        " hot=" + std::to_string(hot.size()) + " relocated=" + std::to_string(out.relocated) +
        " pages_before=" + std::to_string(out.pages_before) + " pages_after=" + std::to_string(out.pages_after) +
        "\n";
    std::fputs(line.c_str(), stderr);
  }
  return out;
}

}  // namespace orvane_engine::residency
