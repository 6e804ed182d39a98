/*
 * Builds histogram specs, computes fold figures from the log and swaps them into the shard's
 * FoldState. walk_extend feeds log containers to walk_visit, which keeps the winning version of
 * each id in a FoldWalk, and walk_figures turns that table into a FoldAcc. Installing and
 * reseeding share seed_and_swap, which extends one FoldWalk twice, first without a lock and then
 * under fold_order; fold_log_walk extends its own once and leaves FoldState alone. The readers at
 * the end copy figures out under fold_lock.
 */
#include "orvane_engine/src/write/fold_spec.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>

#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/log_walk.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::write {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kLastWholeU64 = 56;

// Lane 0 is the u64 at byte F, zero-extended; the other lanes are 0.
template <uint64_t F>
void lanes_at(const uint8_t* c, store::FoldLanes& out) {
  // Copied rather than read through a cast pointer, because F can be any byte from 0 to 56 and the
  // u64 need not be aligned.
  uint64_t v;
  std::memcpy(&v, c + F, 8);
  out = store::FoldLanes{static_cast<store::i128>(v), 0, 0, 0};
}

template <size_t... I>
constexpr std::array<store::FoldValueFn, sizeof...(I)> lane_table(std::index_sequence<I...>) {
  return {&lanes_at<I>...};
}
// One function per offset, indexed by the offset itself, so kLanesAt[24] reads bytes 24 to 31. A
// field must be range-checked before it is used as an index.
constexpr auto kLanesAt = lane_table(std::make_index_sequence<kLastWholeU64 + 1>{});

std::optional<uint32_t> bucket_at24(const uint8_t* c) {
  uint64_t v;
  std::memcpy(&v, c + 24, 8);
  // Masking with 63 equals modulo 64: a value of 130 lands in bucket 2.
  return static_cast<uint32_t>(v & 63);
}

// The newest version of each id a walk has seen.
struct WalkEntry {
  uint32_t generation = 0;
  uint64_t offset = 0;
  // False when the newest version is a tombstone. The entry stays in the table, so that a record
  // of a lower generation met later in the log cannot bring the id back.
  bool present = false;
  store::FoldLanes values{};
  std::optional<uint32_t> bucket;
};

struct FoldWalk {
  std::unordered_map<uint64_t, WalkEntry> table;
  uint64_t end = 0;  // every container below it has been visited
};

void walk_visit(const store::FoldSpec& spec, FoldWalk& walk, const uint8_t* bytes, uint64_t len, uint64_t offset,
                uint64_t limit) {
  for (uint64_t k = 0; k + kContainerBytes <= len; k += kContainerBytes) {
    const uint64_t at = offset + k;
    // Containers reaching past the limit are left out even when the buffer holds them: the last
    // page is read whole, though only part of it may be durable.
    if (at + kContainerBytes > limit) break;
    const uint8_t* c = bytes + k;
    const bool record = fold_counts_record(c);
    if (!record && !fold_counts_tombstone(c)) continue;
    const uint32_t generation = container_generation(c);
    auto [it, fresh] = walk.table.try_emplace(container_id(c));
    if (!fresh) {
      // A walked entry is never an image slot, so equal generations are decided by offset alone.
      // Visiting the same container again changes nothing, since its offset is not above its own.
      const StoredVersion prior{!it->second.present, it->second.generation, it->second.offset, false, {}};
      if (!fold_replaces(generation, at, prior)) continue;
    }
    WalkEntry& e = it->second;
    e.generation = generation;
    e.offset = at;
    e.present = record;
    if (record) {
      e.values = fold_spec_values(spec, c);
      e.bucket = fold_spec_bucket(spec, c);
    } else {
      e.values = store::FoldLanes{};
      e.bucket.reset();
    }
  }
}

// Walks on from walk.end up to `to` (cut at the durable end): whole pages
// through the chunk walk, then the containers of a last partial page.
io::IoStatus walk_extend(store::ShardEngine& engine, const store::FoldSpec& spec, FoldWalk& walk, uint64_t to) {
  // Rounded down to a whole container: 4230 becomes 4224.
  to = std::min(to, engine.durable_end.load(std::memory_order_acquire)) / kContainerBytes * kContainerBytes;
  // The walk restarts on a page boundary: one that stopped at 4160 begins again at 4096 and visits
  // the container there twice, which walk_visit tolerates.
  const uint64_t from = walk.end / kPage * kPage;
  if (to <= walk.end) return {};
  const uint64_t whole = to / kPage * kPage;
  if (whole > from) {
    const store::LogWalkSource source = store::engine_walk_source(engine);
    auto r = store::for_each_log_chunk(source, from, whole, store::WalkBound::kDurableEnd, [&](const store::LogChunk& chunk) {
      walk_visit(spec, walk, chunk.bytes.data(), chunk.bytes.size(), chunk.offset, whole);
      return store::ChunkStep::go_on();
    });
    if (!r.ok()) return r.error();
  }
  if (to > whole) {
    // The page the durable end lies in: only its acknowledged containers.
    io::PageBuf page = io::page_buf_alloc(kPage);
    const ssize_t n = ::pread(engine.log_fd, page.addr(), kPage, static_cast<off_t>(whole));
    if (n < 0) return io::IoError::os(errno);
    // The read may come back shorter than a page as long as it covers the bytes below `to`: for
    // `to` 4224 the page at 4096 must give at least 128 bytes.
    if (static_cast<uint64_t>(n) < to - whole) {
      return io::IoError::msg("fold walk: a short read of the log page at " + std::to_string(whole),
                              io::IoError::Kind::kUnexpectedEof);
    }
    walk_visit(spec, walk, page.addr(), static_cast<uint64_t>(n), whole, to);
  }
  // Moved only once both parts have succeeded, so walk.end never covers containers that a failed
  // read left out.
  walk.end = to;
  return {};
}

// Adds each live id once, with its newest version. Nothing is retracted, so the extremes are
// exactly those of the live records.
store::FoldAcc walk_figures(const store::FoldSpec& spec, const FoldWalk& walk) {
  store::FoldAcc acc;
  for (const auto& [id, e] : walk.table) {
    if (e.present) fold_add(acc, e.values, e.bucket, spec.lanes);
  }
  return acc;
}

std::string seed_failed(const io::IoError& e) { return "fold seed scan failed: " + e.text(); }

// The seed walk, the catch-up under fold_order and the swap. `generation`:
// install only while the installed spec is still that generation (a
// reseed); nothing installs anew.
std::optional<std::string> seed_and_swap(store::ShardEngine& engine, const store::FoldSpec& spec,
                                         std::optional<uint64_t> generation) {
  store::FoldState& state = engine.store->fold;
  FoldWalk walk;
  if (io::IoStatus st = walk_extend(engine, spec, walk, engine.durable_end.load(std::memory_order_acquire));
      !st.ok()) {
    return seed_failed(st.error());
  }
  const std::lock_guard<std::mutex> order(state.fold_order);
  // From here an append that looks finds the fold armed and waits for the
  // swap; every one that did not is durable by now, so the catch-up reads it,
  // and once none is left publishing, its versions are in the index for the
  // batches folded after the swap.
  state.fold_armed.store(true, std::memory_order_seq_cst);
  while (state.unarmed_publishers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  // Goes on in the same table from the page holding walk.end, which limits the reading done under
  // fold_order to what became durable since the first walk.
  if (io::IoStatus st = walk_extend(engine, spec, walk, engine.durable_end.load(std::memory_order_seq_cst));
      !st.ok()) {
    return seed_failed(st.error());
  }
  // Summed before fold_lock is taken, so that readers of the figures wait only for the swap.
  store::FoldAcc acc = walk_figures(spec, walk);
  const base::MutexGuard lock(state.fold_lock);
  // A reseed whose spec was replaced or removed during its walk drops its figures and still
  // reports success.
  if (generation.has_value() && (!state.fold_spec.has_value() || state.spec_generation != *generation)) {
    return std::nullopt;  // replaced meanwhile: the newer spec keeps its figures
  }
  state.fold_spec = spec;
  state.fold_acc = std::move(acc);
  state.fold_watermark = walk.end;
  state.seeded_to = walk.end;
  state.fold_retracted = false;
  // Raised by a reseed too, although the spec is the same, so that a FoldPrepared made before the
  // swap no longer carries the current generation.
  state.spec_generation += 1;
  return std::nullopt;
}

}  // namespace

base::Result<store::FoldSpec> fold_hist_spec(uint64_t field, uint64_t n) {
  // Has to come before kLanesAt is indexed below. Offset 56 covers bytes 56 to 63, the last of the
  // container.
  if (field > kLastWholeU64) {
    return base::error("fold 'histogram(field % n)' field offset " + std::to_string(field) +
                       " leaves no whole u64 in a 64-byte container (0..56)");
  }
  if (n == 0) return base::error("fold 'histogram(field % n)' n_buckets must be > 0");
  if (n > kHistogramBucketsMax) {
    return base::error("fold 'histogram(field % n)' n_buckets " + std::to_string(n) +
                       " is above the histogram bound of " + std::to_string(kHistogramBucketsMax) + " buckets");
  }
  return fold_spec_make("histogram(field % n)", field, n, 1, kLanesAt[field], nullptr);
}

// value() relies on these constants meeting the conditions of fold_spec_make: one lane, a value
// function, an offset up to 56 and a bucket count above 0.
store::FoldSpec fold_hist24_spec() {
  return fold_spec_make("histogram(col@24 % HIST_PARITY_NB)", 24, 64, 1, kLanesAt[24], bucket_at24).value();
}

std::optional<std::string> set_fold_spec(store::ShardEngine& engine, const store::FoldSpec& spec) {
  if (engine.holds_grid_runs) return store::grid_store_walker_refused("set_fold_spec").text();
  // Checked here as well because a FoldSpec is a plain value that need not come from
  // fold_spec_make, and fold_add panics above 4 lanes.
  if (spec.lanes < 1 || spec.lanes > store::kFoldMaxLanes) {
    return "fold '" + spec.name + "' n_lanes " + std::to_string(spec.lanes) + " out of range 1..=" +
           std::to_string(store::kFoldMaxLanes);
  }
  return seed_and_swap(engine, spec, std::nullopt);
}

io::IoStatus fold_rebuild(store::ShardEngine& engine) {
  if (engine.holds_grid_runs) return store::grid_store_walker_refused("fold_reseed_from_scan");
  store::FoldState& state = engine.store->fold;
  if (!state.fold_armed.load(std::memory_order_acquire)) return {};
  std::optional<store::FoldSpec> spec;
  uint64_t generation = 0;
  {
    // Spec and generation are copied in one section so that they belong together; seed_and_swap
    // compares the generation later to notice a replacement.
    const base::MutexGuard lock(state.fold_lock);
    spec = state.fold_spec;
    generation = state.spec_generation;
  }
  if (!spec.has_value()) return {};
  if (std::optional<std::string> failed = seed_and_swap(engine, *spec, generation)) return io::IoError::msg(*failed);
  return {};
}

io::IoResult<store::FoldAcc> fold_log_walk(store::ShardEngine& engine, const store::FoldSpec& spec, uint64_t to) {
  FoldWalk walk;
  if (io::IoStatus st = walk_extend(engine, spec, walk, to); !st.ok()) return st.error();
  return walk_figures(spec, walk);
}

std::optional<FoldFigures> fold_figures(store::ShardEngine& engine) {
  store::FoldState& state = engine.store->fold;
  const base::MutexGuard lock(state.fold_lock);
  if (!state.fold_spec.has_value()) return std::nullopt;
  const store::FoldAcc& acc = state.fold_acc;
  FoldFigures f;
  f.count = static_cast<int64_t>(static_cast<uint64_t>(acc.count));
  // Narrowed through unsigned types to keep the low 64 bits: a sum of 2^64 - 1 comes out as -1,
  // and one of 2^64 as 0.
  f.lane0 = static_cast<int64_t>(static_cast<uint64_t>(static_cast<store::u128>(acc.sum[0])));
  f.lane1 = static_cast<int64_t>(static_cast<uint64_t>(static_cast<store::u128>(acc.sum[1])));
  f.buckets.reserve(acc.buckets.size());
  for (const auto& [bucket, b] : acc.buckets) {
    f.buckets.push_back({bucket, static_cast<int64_t>(static_cast<uint64_t>(static_cast<store::u128>(b.sum))),
                         static_cast<int64_t>(static_cast<uint64_t>(b.count))});
  }
  return f;
}

namespace {

// REQUIRES: fold_lock held by the caller, since it reads the installed spec in place.
bool matches_locked(const store::FoldState& state, uint64_t field, uint64_t n_buckets) {
  if (!state.fold_spec.has_value()) return false;
  const store::FoldSpec& s = *state.fold_spec;
  return s.kind == 1 && s.field == field && s.a == 1 && s.n == n_buckets;
}

}  // namespace

// The answer can be out of date once the lock is released; a caller that also wants the counts
// gets both from fold_matching_counts.
bool fold_spec_matches(store::ShardEngine& engine, uint64_t field, uint64_t n_buckets) {
  store::FoldState& state = engine.store->fold;
  const base::MutexGuard lock(state.fold_lock);
  return matches_locked(state, field, n_buckets);
}

std::optional<std::vector<uint64_t>> fold_matching_counts(store::ShardEngine& engine, uint64_t field, uint64_t n_buckets) {
  store::FoldState& state = engine.store->fold;
  const base::MutexGuard lock(state.fold_lock);
  if (!matches_locked(state, field, n_buckets)) return std::nullopt;
  // Allocated only after the match, so a request for another bucket count costs no memory. Buckets
  // without an entry keep 0.
  std::vector<uint64_t> counts(n_buckets, 0);
  for (const auto& [bucket, b] : state.fold_acc.buckets) {
    if (bucket < n_buckets) counts[bucket] = static_cast<uint64_t>(b.count);
  }
  return counts;
}

}  // namespace orvane_engine::write
