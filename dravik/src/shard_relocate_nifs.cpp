// The relocation NIFs: the newest containers of a list of ids packed into
// fresh pages at the end of the log, over one shard or several at once.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/write/relocate.hpp"

namespace dravik {
namespace {

using nif::Res;
using Stats = std::tuple<uint64_t, uint64_t, uint64_t>;

// Shared ending of the three NIFs. The error is passed on as it is, without the text() call that
// the I/O results of the read NIFs need.
nif::Result<Stats> relocate(std::vector<orvane_engine::write::RelocateShard> shards) {
  auto done = orvane_engine::write::relocate_batch(shards);
  if (!done.ok()) return nif::error(done.error());
  const orvane_engine::write::RelocateAnswer& a = done.value();
  return Stats{a.relocated, a.pages_before, a.pages_after};
}

// Takes the handle by reference, so the caller's own copy keeps the engine alive while the batch
// holds a bare pointer to it.
nif::Result<Stats> relocate_one(Res<ShardRes>& s, std::vector<uint64_t> ids) {
  std::vector<orvane_engine::write::RelocateShard> one;
  one.push_back({&s->box.get(), std::move(ids)});
  return relocate(std::move(one));
}

nif::Result<uint64_t> shard_relocate_batch(Res<ShardRes> s, std::vector<uint64_t> ids) {
  auto done = relocate_one(s, std::move(ids));
  if (!done.ok()) return nif::error(done.error());
  // Only the relocated count is kept; the page counts before and after are dropped.
  // shard_relocate_batch_stats answers all three for the same work.
  return std::get<0>(done.value());
}

nif::Result<Stats> shard_relocate_batch_stats(Res<ShardRes> s, std::vector<uint64_t> ids) {
  return relocate_one(s, std::move(ids));
}

nif::Result<Stats> shard_relocate_striped(std::vector<Res<ShardRes>> shards, std::vector<std::vector<uint64_t>> ids) {
  // Shards and id lists are paired by position, so unequal lengths are refused before any list is
  // moved. With 3 shards and 2 lists the loop below would read ids[2], past the end.
  if (shards.size() != ids.size()) {
    return nif::error("relocate_striped: " + std::to_string(shards.size()) + " engines vs " +
                      std::to_string(ids.size()) + " id lists");
  }
  std::vector<orvane_engine::write::RelocateShard> all;
  all.reserve(shards.size());
  // Each id list is moved into its entry, leaving ids[i] not to be read again. The engine pointers
  // stay valid because the shards parameter lives until relocate returns. Two empty lists pass the
  // check and reach relocate_batch as an empty batch.
  for (size_t i = 0; i < shards.size(); ++i) all.push_back({&shards[i]->box.get(), std::move(ids[i])});
  return relocate(std::move(all));
}

}  // namespace

KORVEL_NIF(shard_relocate_batch, nif::kDirtyIo);
KORVEL_NIF(shard_relocate_batch_stats, nif::kDirtyIo);
KORVEL_NIF(shard_relocate_striped, nif::kDirtyIo);

}  // namespace dravik
