// The whole-shard scan NIFs: the count and sum comparisons, the histogram
// and the search. The plain forms split their work over the worker pool; the
// _shard forms sweep as one task and pass the caller's sibling count to the
// belt admission. None of them refuses a closed shard.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/column/column_route.hpp"
#include "orvane_engine/src/scan/scan_cmp.hpp"
#include "orvane_engine/src/scan/scan_search.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace dravik {
namespace {

namespace column = orvane_engine::column;
namespace scan = orvane_engine::scan;
namespace store = orvane_engine::store;
using nif::Res;

// A reported width of 0 is raised to 1, so the plain scans ask the engine for at least one task.
uint64_t pool_width() { return std::max<uint64_t>(orvane_engine::runtime::pool_size_once().width, 1); }

// Shared body of both count NIFs. The plain form comes in with the pool's width and 0 siblings,
// the _shard form with width 1 and the caller's sibling count; the scan itself is the same call.
nif::Result<uint64_t> count_cmp(Res<ShardRes> s, uint64_t field_offset, uint64_t op, uint64_t threshold,
                                uint64_t width, uint64_t siblings) {
  // The refusal is asked while op still has its 64 bits. The cast to uint8_t below keeps only the
  // low 8, so an op of 256 that got that far would arrive as 0 and name another comparison.
  if (std::string refusal = scan::cmp_argument_refusal(op, field_offset); !refusal.empty()) {
    return nif::error(refusal);
  }
  auto r = column::scan_count_cmp(s->box.get(), field_offset, static_cast<uint8_t>(op), threshold, width, siblings);
  if (!r.ok()) return nif::error(r.error().text());
  return r.value();
}

using SumAnswer = std::tuple<uint64_t, int64_t, uint64_t>;

// Same path as count_cmp, with the sum split for the answer: {count, high half, low half}. The
// high half is signed and the low half unsigned, so the receiver rebuilds the sum as high * 2^64 +
// low.
nif::Result<SumAnswer> sum_cmp(Res<ShardRes> s, uint64_t field_offset, uint64_t op, uint64_t threshold,
                               uint64_t width, uint64_t siblings) {
  if (std::string refusal = scan::cmp_argument_refusal(op, field_offset); !refusal.empty()) {
    return nif::error(refusal);
  }
  auto r = column::scan_sum_cmp(s->box.get(), field_offset, static_cast<uint8_t>(op), threshold, width, siblings);
  if (!r.ok()) return nif::error(r.error().text());
  // Going through the unsigned 128-bit type makes the shift and the two cuts work on the plain bit
  // pattern. A sum of 2^64 + 5 leaves as high 1 and low 5; a sum of -1 leaves as high -1 and low
  // 2^64 - 1.
  const auto sum = static_cast<unsigned __int128>(r.value().sum);
  return SumAnswer{r.value().count, static_cast<int64_t>(static_cast<uint64_t>(sum >> 64)),
                   static_cast<uint64_t>(sum)};
}

// Field_offset and n_buckets reach the engine as the caller gave them, so a refusal of either
// comes back through the engine's result and not from a check up front as in the comparisons.
nif::Result<std::vector<uint64_t>> histogram(Res<ShardRes> s, uint64_t field_offset, uint64_t n_buckets,
                                             uint64_t width, uint64_t siblings) {
  auto r = column::scan_histogram(s->box.get(), field_offset, n_buckets, width, siblings);
  if (!r.ok()) return nif::error(r.error().text());
  // The result holds the bucket vector by value; the move hands its storage on instead of copying
  // every bucket.
  return std::move(r.value());
}

nif::Result<uint64_t> shard_scan_count_cmp(Res<ShardRes> s, uint64_t field_offset, uint64_t op, uint64_t threshold) {
  return count_cmp(s, field_offset, op, threshold, pool_width(), 0);
}
nif::Result<uint64_t> shard_scan_count_cmp_shard(Res<ShardRes> s, uint64_t field_offset, uint64_t op,
                                                 uint64_t threshold, uint64_t siblings) {
  return count_cmp(s, field_offset, op, threshold, 1, siblings);
}
nif::Result<SumAnswer> shard_scan_sum_cmp(Res<ShardRes> s, uint64_t field_offset, uint64_t op, uint64_t threshold) {
  return sum_cmp(s, field_offset, op, threshold, pool_width(), 0);
}
nif::Result<SumAnswer> shard_scan_sum_cmp_shard(Res<ShardRes> s, uint64_t field_offset, uint64_t op,
                                                uint64_t threshold, uint64_t siblings) {
  return sum_cmp(s, field_offset, op, threshold, 1, siblings);
}
nif::Result<std::vector<uint64_t>> shard_scan_histogram(Res<ShardRes> s, uint64_t field_offset, uint64_t n_buckets) {
  return histogram(s, field_offset, n_buckets, pool_width(), 0);
}
nif::Result<std::vector<uint64_t>> shard_scan_histogram_shard(Res<ShardRes> s, uint64_t field_offset,
                                                              uint64_t n_buckets, uint64_t siblings) {
  return histogram(s, field_offset, n_buckets, 1, siblings);
}

// The image search when the store allows it, else the log in scoped threads.
nif::Result<std::tuple<uint64_t, uint64_t>> shard_scan_search(Res<ShardRes> s, uint64_t needle) {
  store::ShardEngine& engine = s->box.get();
  store::LiveIndex& live = engine.store->live;
  // Entries still waiting in the live index's ring are applied before the path is chosen, so that
  // the choice and the search both follow the catch-up. The null test has to come first because an
  // index may have no ring, and then there is nothing to apply.
  if (live.ring() != nullptr && live.ring()->unapplied() > 0) live.catch_up();
  // Both paths take the same needle and width and give the same result type, so the caller gets
  // {matches, counted} without learning which one ran.
  auto r = scan::search_image_path(engine) ? scan::scan_search(engine, needle, pool_width())
                                            : scan::search_log_threads(engine, needle, pool_width());
  if (!r.ok()) return nif::error(r.error().text());
  return std::tuple<uint64_t, uint64_t>{r.value().matches, r.value().counted};
}

}  // namespace

// A sweep can run far longer than the roughly one millisecond a NIF may hold a normal scheduler,
// so these entries go to the dirty I/O schedulers.
KORVEL_NIF(shard_scan_count_cmp, nif::kDirtyIo);
KORVEL_NIF(shard_scan_count_cmp_shard, nif::kDirtyIo);
KORVEL_NIF(shard_scan_sum_cmp, nif::kDirtyIo);
KORVEL_NIF(shard_scan_sum_cmp_shard, nif::kDirtyIo);
KORVEL_NIF(shard_scan_histogram, nif::kDirtyIo);
KORVEL_NIF(shard_scan_histogram_shard, nif::kDirtyIo);
KORVEL_NIF(shard_scan_search, nif::kDirtyIo);

}  // namespace dravik
