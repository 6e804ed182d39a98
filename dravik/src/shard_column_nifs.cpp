// The column store NIFs of a shard: registering a column, asking whether it
// is ready, the count of ready columns passed over, and the column-backed
// histogram.
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/column/column_gate.hpp"
#include "orvane_engine/src/column/column_scan.hpp"
#include "orvane_engine/src/store/column_table.hpp"

namespace dravik {
namespace {

namespace column = orvane_engine::column;
namespace store = orvane_engine::store;
using nif::Res;

std::tuple<> shard_register_column(Res<ShardRes> s, uint32_t key, uint32_t kind) {
  store::register_column(s->box.get(), key, kind);
  return {};
}

bool shard_column_ready(Res<ShardRes> s, uint64_t key) { return column::column_ready(s->box.get(), key); }

uint64_t shard_column_miss_count(Res<ShardRes> s) { return column::column_miss_count(s->box.get()); }

// {ok, Counts} from the column, {ok, nil} when the column cannot stand for
// the shard (the caller scans instead). A bucket count of 0 or above the
// limit is refused before anything is allocated.
nif::Result<std::optional<std::vector<uint64_t>>> shard_column_backed_hist(Res<ShardRes> s, uint64_t key,
                                                                           uint64_t n_buckets) {
  if (auto refusal = column::column_hist_buckets_refusal(n_buckets)) {
    return nif::error("shard_column_backed_hist: " + *refusal);
  }
  auto counts = column::column_backed_hist(s->box.get(), key, n_buckets);
  if (!counts.ok()) return nif::error(counts.error().text());
  return std::move(counts.value());
}

}  // namespace

KORVEL_NIF(shard_register_column, nif::kNormal);
KORVEL_NIF(shard_column_ready, nif::kNormal);
KORVEL_NIF(shard_column_miss_count, nif::kNormal);
KORVEL_NIF(shard_column_backed_hist, nif::kDirtyIo);

}  // namespace dravik
