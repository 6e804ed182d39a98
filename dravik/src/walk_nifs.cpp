// The partition-walk NIFs and the row splits beside them: each entry decodes,
// calls one operation of the walks room and encodes its answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/walks/partition_by_disk.hpp"

namespace dravik {
namespace {

namespace walks = orvane_engine::walks;

// One binary per disk, disk 0 first, each holding its rows in batch order.
nif::Result<nif::Term> shard_partition_by_disk(nif::Env env, nif::Bytes batch, uint64_t n_shards, uint64_t n_disks,
                                               uint64_t id_off) {
  auto plan = walks::partition_plan(batch, n_shards, n_disks, id_off);
  if (!plan.ok()) return nif::error(plan.take_error());
  std::vector<nif::Binary> outs;
  outs.reserve(n_disks);
  std::vector<walks::PartitionTarget> targets;
  targets.reserve(n_disks);
  for (uint64_t total : plan.value().totals) {
    std::optional<nif::Binary> b = nif::Binary::try_alloc(total);
    if (!b) return nif::error("shard_partition_by_disk: alloc " + std::to_string(total) + " bytes");
    targets.push_back({b->data(), total});
    outs.push_back(std::move(*b));
  }
  base::Status done = walks::partition_scatter(batch, plan.value(), n_shards, n_disks, id_off, targets);
  if (!done.ok()) return nif::error(done.error());
  std::vector<nif::Raw> terms;
  terms.reserve(outs.size());
  for (nif::Binary& b : outs) terms.push_back(b.into_term(env));
  return nif::Term(enif_make_list_from_array(env.raw, terms.data(), static_cast<unsigned>(terms.size())));
}

}  // namespace

KORVEL_NIF(shard_partition_by_disk, nif::kDirtyCpu);

}  // namespace dravik
