// The column store's own answers: the sentinel census that makes value
// columns usable, and the grouped count, grouped sum and popcount read from
// `.col` alone ({ok, nil} when the store cannot stand for the shard).
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/column/answers/column_census.hpp"
#include "orvane_engine/src/column/answers/group_count.hpp"
#include "orvane_engine/src/column/answers/popcount.hpp"
#include "orvane_engine/src/column/answers/sum_grouped.hpp"

namespace dravik {
namespace {

namespace column = orvane_engine::column;
using nif::Res;

// Both counts have the same type, so their order in the pair is all that tells them apart: columns
// censused first, those with sentinels second.
nif::Result<std::tuple<uint64_t, uint64_t>> shard_column_sentinel_census(Res<ShardRes> s) {
  auto r = column::column_sentinel_census(s->box.get());
  if (!r.ok()) return nif::error(r.error().text());
  return std::tuple<uint64_t, uint64_t>{r.value().censused, r.value().with_sentinels};
}

using SpecTerm = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;

nif::Result<std::optional<std::vector<uint64_t>>> shard_column_backed_group_count(Res<ShardRes> s,
                                                                                  std::vector<SpecTerm> specs,
                                                                                  uint64_t n_groups) {
  // Zero groups or no specs answers nil without touching the engine. It stands before the refusal
  // check, so these inputs never become errors.
  if (n_groups == 0 || specs.empty()) return std::optional<std::vector<uint64_t>>{};
  // The limits are checked before the reserve below, so an oversized request allocates nothing
  // here.
  if (auto refused = column::group_count_refusal(specs.size(), n_groups)) {
    return nif::error("shard_column_backed_group_count: " + *refused);
  }
  std::vector<column::GroupSpec> group_specs;
  group_specs.reserve(specs.size());
  // The fields are matched by position and share one type in SpecTerm, so a changed order would
  // still compile and give wrong groups.
  for (const auto& [key, low, stride, cap] : specs) group_specs.push_back({key, low, stride, cap});
  auto r = column::column_backed_group_count(s->box.get(), group_specs, n_groups);
  if (!r.ok()) return nif::error(r.error().text());
  // The optional passes through whole: empty becomes nil, and a present vector is moved, not
  // copied.
  return std::move(r.value());
}

using SumTerm = std::tuple<int64_t, uint64_t>;

// Has no shortcut for zero groups, unlike the grouped count: sum_grouped_refusal alone decides on
// n_groups. Each group is answered as a pair, the signed high part before the unsigned low part.
nif::Result<std::optional<std::vector<SumTerm>>> shard_column_backed_sum_grouped(Res<ShardRes> s, uint64_t group_key,
                                                                                 uint64_t value_key,
                                                                                 uint64_t n_groups) {
  if (auto refused = column::sum_grouped_refusal(n_groups)) {
    return nif::error("shard_column_backed_sum_grouped: " + *refused);
  }
  auto r = column::column_backed_sum_grouped(s->box.get(), group_key, value_key, n_groups);
  if (!r.ok()) return nif::error(r.error().text());
  // An empty optional is a valid answer, not an error, and has to be turned into nil before the
  // dereferences below, which would be undefined on it.
  if (!r.value()) return std::optional<std::vector<SumTerm>>{};
  std::vector<SumTerm> sums;
  sums.reserve(r.value()->size());
  for (const column::GroupSum& g : *r.value()) sums.emplace_back(g.high, g.low);
  return std::optional<std::vector<SumTerm>>{std::move(sums)};
}

// Answers the pair {N, SetBits}, or nil when the column cannot stand for the shard. Engine errors
// are kept apart from nil, so a caller can tell a failure from a column it must do without.
nif::Result<std::optional<std::tuple<uint64_t, uint64_t>>> shard_column_backed_popcount(Res<ShardRes> s,
                                                                                        uint64_t key) {
  auto r = column::column_backed_popcount(s->box.get(), key);
  if (!r.ok()) return nif::error(r.error().text());
  if (!r.value()) return std::optional<std::tuple<uint64_t, uint64_t>>{};
  return std::optional<std::tuple<uint64_t, uint64_t>>{std::tuple<uint64_t, uint64_t>{r.value()->n, r.value()->set_bits}};
}

}  // namespace

// All four run on dirty I/O threads, so a long column read does not hold up a normal scheduler.
KORVEL_NIF(shard_column_sentinel_census, nif::kDirtyIo);
KORVEL_NIF(shard_column_backed_group_count, nif::kDirtyIo);
KORVEL_NIF(shard_column_backed_sum_grouped, nif::kDirtyIo);
KORVEL_NIF(shard_column_backed_popcount, nif::kDirtyIo);

}  // namespace dravik
