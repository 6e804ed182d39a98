// The fold NIFs of a shard: installing a histogram fold (seeded by a walk
// of the log and kept current by every append), reading its figures, and
// the group-by histogram that answers from a matching fold or scans.
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/column/group_by_hist.hpp"
#include "orvane_engine/src/write/fold_spec.hpp"

namespace dravik {
namespace {

namespace column = orvane_engine::column;
using nif::Res;

nif::Result<bool> install(Res<ShardRes> s, const orvane_engine::store::FoldSpec& spec) {
  if (std::optional<std::string> refused = orvane_engine::write::set_fold_spec(s->box.get(), spec)) return nif::error(*refused);
  return true;
}

nif::Result<bool> shard_set_fold_hist24(Res<ShardRes> s) { return install(s, orvane_engine::write::fold_hist24_spec()); }

// A field that leaves no whole u64, or no buckets, is refused before the
// seed walk, so that neither the walk nor an append meets it.
nif::Result<bool> shard_set_fold_hist(Res<ShardRes> s, uint64_t field, uint64_t n) {
  auto spec = orvane_engine::write::fold_hist_spec(field, n);
  if (!spec.ok()) return nif::error(spec.error());
  return install(s, spec.value());
}

using FoldEntry = std::tuple<uint64_t, int64_t, int64_t>;
using FoldTerm = std::tuple<int64_t, int64_t, int64_t, std::vector<FoldEntry>>;

// nil while no fold is installed.
std::optional<FoldTerm> shard_fold(Res<ShardRes> s) {
  std::optional<orvane_engine::write::FoldFigures> f = orvane_engine::write::fold_figures(s->box.get());
  if (!f) return std::nullopt;
  std::vector<FoldEntry> entries;
  entries.reserve(f->buckets.size());
  for (const orvane_engine::write::FoldBucketFigures& b : f->buckets) entries.emplace_back(b.bucket, b.key, b.count);
  return FoldTerm{f->count, f->lane0, f->lane1, std::move(entries)};
}

nif::Result<std::tuple<bool, std::vector<uint64_t>>> shard_group_by_hist(Res<ShardRes> s, uint64_t field_offset,
                                                                         uint64_t n_buckets) {
  auto r = column::group_by_hist(s->box.get(), field_offset, n_buckets);
  if (!r.ok()) return nif::error(r.error().text());
  return std::tuple<bool, std::vector<uint64_t>>{r.value().matched, std::move(r.value().counts)};
}

}  // namespace

KORVEL_NIF(shard_set_fold_hist24, nif::kDirtyIo);
KORVEL_NIF(shard_set_fold_hist, nif::kDirtyIo);
KORVEL_NIF(shard_fold, nif::kNormal);
KORVEL_NIF(shard_group_by_hist, nif::kDirtyIo);

}  // namespace dravik
