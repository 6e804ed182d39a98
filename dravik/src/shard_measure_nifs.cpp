// The read-path measurements: the region scan and the sequential log
// checksum of one shard, and their striped forms over a list of shards (one
// pinned thread per shard), with the striped search and value histogram.
// None of them refuses a closed shard.
#include <cstdint>
#include <tuple>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/scan/edge/value_histogram.hpp"
#include "orvane_engine/src/scan/measure/checksum.hpp"
#include "orvane_engine/src/scan/measure/region_scan.hpp"
#include "orvane_engine/src/scan/measure/striped.hpp"

namespace dravik {
namespace {

namespace scan = orvane_engine::scan;
namespace store = orvane_engine::store;
using nif::Res;
using Pair = std::tuple<uint64_t, uint64_t>;

// Turns the handles into the bare engine pointers that the striped scans take, in list order and
// with repeats kept. The pointers own nothing: they hold only while the caller's vector of handles
// lives, which is why each striped NIF keeps its shards parameter until the scan has returned.
std::vector<store::ShardEngine*> engines_of(const std::vector<Res<ShardRes>>& shards) {
  std::vector<store::ShardEngine*> out;
  out.reserve(shards.size());
  for (const Res<ShardRes>& s : shards) out.push_back(&s->box.get());
  return out;
}

// Shared ending of the striped scans that answer two numbers. The meaning of a and b is set by the
// scan that filled them, so this step only keeps their order.
nif::Result<Pair> pair_answer(const orvane_engine::io::IoResult<scan::StripePair>& r) {
  if (!r.ok()) return nif::error(r.error().text());
  return Pair{r.value().a, r.value().b};
}

nif::Result<Pair> shard_scan_region_uring(Res<ShardRes> s, uint64_t offset, uint64_t length, uint64_t queue_depth) {
  auto r = scan::scan_region_uring(s->box.get(), offset, length, queue_depth);
  if (!r.ok()) return nif::error(r.error().text());
  // The second number is bytes here, while the sequential checksum below puts a count in the same
  // place. The two pairs are therefore not interchangeable.
  return Pair{r.value().checksum, r.value().bytes};
}

nif::Result<Pair> shard_read_scan_checksum(Res<ShardRes> s) {
  auto r = scan::read_scan_checksum(s->box.get());
  if (!r.ok()) return nif::error(r.error().text());
  return Pair{r.value().checksum, r.value().count};
}

nif::Result<Pair> shard_striped_scan_checksum(std::vector<Res<ShardRes>> shards) {
  // The temporary pointer vector lives until the end of this full expression, so it outlasts the
  // scan call that reads it.
  return pair_answer(scan::striped_scan_checksum(engines_of(shards)));
}

// The needle is a single 64-bit number, unlike the byte strings that the pattern scans take.
nif::Result<Pair> shard_striped_scan_search(std::vector<Res<ShardRes>> shards, uint64_t needle) {
  return pair_answer(scan::striped_scan_search(engines_of(shards), needle));
}

nif::Result<Pair> shard_striped_scan_region(std::vector<Res<ShardRes>> shards, uint64_t queue_depth) {
  return pair_answer(scan::striped_scan_region(engines_of(shards), queue_depth));
}

nif::Result<std::vector<uint64_t>> shard_striped_scan_value_histogram(std::vector<Res<ShardRes>> shards,
                                                                      uint64_t value_offset, uint64_t n_buckets) {
  // The striped form is handed the same per-shard function that shard_scan_value_histogram calls,
  // so a change to its bucketing reaches both NIFs.
  auto r = scan::striped_scan_value_histogram(engines_of(shards), value_offset, n_buckets,
                                               &scan::scan_value_histogram);
  if (!r.ok()) return nif::error(r.error().text());
  return std::move(r.value());
}

}  // namespace

// A scan can block far longer than a normal scheduler may be held, so these NIFs run on the dirty
// I/O schedulers.
KORVEL_NIF(shard_scan_region_uring, nif::kDirtyIo);
KORVEL_NIF(shard_read_scan_checksum, nif::kDirtyIo);
KORVEL_NIF(shard_striped_scan_checksum, nif::kDirtyIo);
KORVEL_NIF(shard_striped_scan_search, nif::kDirtyIo);
KORVEL_NIF(shard_striped_scan_region, nif::kDirtyIo);
KORVEL_NIF(shard_striped_scan_value_histogram, nif::kDirtyIo);

}  // namespace dravik
