// The bulk edge-list ingest NIFs: a whole edge list into one shard, or
// striped over several. Neither checks the shards' closed flag itself: the
// write path refuses a closed shard, and that refusal is the answer.
#include <string>
#include <vector>

#include "dravik/src/ingest_terms.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_bulk.hpp"

namespace dravik {
namespace {

namespace ingest = orvane_engine::ingest;
using nif::Res;

nif::Result<nif::Term> shard_ingest_edgelist_bulk(nif::Env env, Res<ShardRes> s, std::string path, nif::Term limit) {
  const std::optional<uint64_t> l = decode_byte_limit(env, limit);
  auto counts = ingest::ingest_edgelist_bulk(s->box.get(), path, l);
  if (!counts.ok()) return nif::error(counts.take_error());
  return ingest_counters_map(env, counts.value());
}

nif::Result<nif::Term> shard_ingest_edgelist_bulk_striped(nif::Env env, std::vector<Res<ShardRes>> shards,
                                                          std::string path, nif::Term limit) {
  const std::optional<uint64_t> l = decode_byte_limit(env, limit);
  if (shards.empty()) return nif::error("shard_ingest_edgelist_bulk_striped: no shards provided");
  std::vector<ShardEngine*> engines;
  engines.reserve(shards.size());
  for (const Res<ShardRes>& s : shards) engines.push_back(&s->box.get());
  auto counts = ingest::ingest_edgelist_bulk_striped(engines, path, l);
  if (!counts.ok()) return nif::error(counts.take_error());
  return ingest_counters_map(env, counts.value());
}

}  // namespace

KORVEL_NIF(shard_ingest_edgelist_bulk, nif::kDirtyIo);
KORVEL_NIF(shard_ingest_edgelist_bulk_striped, nif::kDirtyIo);

}  // namespace dravik
