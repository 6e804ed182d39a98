// The write NIFs beside the plain append: tombstones, the PREPARE row claims
// and the multi-slice appends over several shards.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/src/atoms.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/write/append_multi.hpp"
#include "orvane_engine/src/write/row_claims.hpp"
#include "orvane_engine/src/write/tombstone.hpp"

namespace dravik {
namespace {

using nif::Res;
using ClaimTerm = std::tuple<uint64_t, uint32_t, uint64_t>;

// Shared body of the two tombstone NIFs. The edge flag is the only thing that differs for the
// engine; name serves the error text alone.
nif::Result<uint64_t> tombstone_nif(Res<ShardRes>& s, nif::Bytes ids, bool edge, const char* name) {
  // Checked before the division below, which would drop a tail without notice: 20 bytes would
  // become 2 ids with 4 bytes lost. An empty binary passes and reaches the engine as an empty
  // list.
  if (ids.size() % 8 != 0) {
    return nif::error(std::string(name) + ": packed ids must be a multiple of 8 bytes, got " +
                      std::to_string(ids.size()));
  }
  std::vector<uint64_t> list(ids.size() / 8);
  // The ids are copied because a binary's bytes need not be aligned for uint64_t. They are taken
  // in the machine's own byte order, so the packing side has to use the same. An empty list skips
  // the copy, since its data pointer may be null.
  if (!list.empty()) std::memcpy(list.data(), ids.data(), ids.size());
  base::Result<uint64_t> written = orvane_engine::write::tombstone_append(s->box.get(), list, edge);
  if (!written.ok()) return nif::error(written.error());
  return written.value();
}

nif::Result<uint64_t> shard_tombstone_ids(Res<ShardRes> s, nif::Bytes ids) {
  return tombstone_nif(s, ids, false, "tombstone_ids");
}

nif::Result<uint64_t> shard_tombstone_edge_ids(Res<ShardRes> s, nif::Bytes ids) {
  return tombstone_nif(s, ids, true, "tombstone_edge_ids");
}

// Keeps the order of the shards, so index i here matches index i of the id, parent and claim lists
// passed along with it. The pointers are borrowed: the vector of resources must outlive the engine
// call that uses them, as it does in both callers, which own it by value.
std::vector<ShardEngine*> engines_of(const std::vector<Res<ShardRes>>& shards) {
  std::vector<ShardEngine*> engines;
  engines.reserve(shards.size());
  for (const Res<ShardRes>& s : shards) engines.push_back(&s->box.get());
  return engines;
}

// Claims rows over several shards at once. The outer lists are all matched to the shards by
// position, and the answer has one claim list per entry of the engine's result, in that order.
nif::Result<std::vector<std::vector<ClaimTerm>>> shards_aia_prepare(std::vector<Res<ShardRes>> shards,
                                                                    std::vector<std::vector<uint64_t>> ids,
                                                                    std::vector<std::vector<uint64_t>> parents,
                                                                    bool update) {
  // Refused before any engine is touched, because a list without its shard would leave the
  // positions meaningless: 3 shards with 2 id lists stop here. Only the outer lengths are
  // compared, not the lengths of the lists inside.
  if (ids.size() != shards.size() || parents.size() != shards.size()) {
    return nif::error("aia_prepare: " + std::to_string(ids.size()) + " / " + std::to_string(parents.size()) +
                      " id lists for " + std::to_string(shards.size()) + " engines");
  }
  auto claimed = orvane_engine::write::aia_prepare(engines_of(shards), ids, parents, update);
  if (!claimed.ok()) return nif::error(claimed.error());
  std::vector<std::vector<ClaimTerm>> out;
  for (const std::vector<orvane_engine::write::RowClaim>& per : claimed.value()) {
    // The inner list is added even when it stays empty, so a shard without claims still keeps its
    // place. The reference is used only within this turn, because the next emplace_back may move
    // the lists.
    std::vector<ClaimTerm>& list = out.emplace_back();
    // The term order is id, slot, token. claims_of reads the same order back, so a caller can
    // return these tuples unchanged in a release or a guard.
    for (const orvane_engine::write::RowClaim& c : per) list.emplace_back(c.id, c.slot, c.token);
  }
  return out;
}

// The way back from prepare's tuples to the engine's claims. The braces fill RowClaim by position,
// so the order of its fields matters here.
std::vector<orvane_engine::write::RowClaim> claims_of(const std::vector<ClaimTerm>& terms) {
  std::vector<orvane_engine::write::RowClaim> claims;
  claims.reserve(terms.size());
  for (const auto& [id, slot, token] : terms) claims.push_back({id, slot, token});
  return claims;
}

// Takes claim lists in the form prepare answers them, one per shard and in the same order. Shards
// without claims need an empty list, since a shorter outer list is refused.
nif::Result<uint64_t> shards_aia_release(std::vector<Res<ShardRes>> shards, std::vector<std::vector<ClaimTerm>> lists) {
  if (lists.size() != shards.size()) {
    return nif::error("aia_release: " + std::to_string(lists.size()) + " claim lists for " +
                      std::to_string(shards.size()) + " engines");
  }
  std::vector<std::vector<orvane_engine::write::RowClaim>> claims;
  for (const auto& l : lists) claims.push_back(claims_of(l));
  return orvane_engine::write::aia_release(engines_of(shards), claims);
}

using Pair = std::tuple<Res<ShardRes>, nif::Bytes>;
using GuardTerm = std::tuple<std::vector<uint64_t>, std::vector<ClaimTerm>, bool>;

// Turns the result of a multi-slice append into a term. Success is {ok, Total, [{Start, End}]};
// failure is {error, {Tag, Outcomes}}, where the outcomes tell the caller what became of the
// slices one by one, as some may have landed although the call failed.
nif::Term multi_answer(nif::Env env, const orvane_engine::write::AppendMultiResult& r) {
  if (r.ok()) {
    const orvane_engine::write::AppendMultiLanded& landed = r.value();
    std::vector<nif::Raw> pairs;
    // The entry answers each slice's extent as {Start, End}.
    for (const orvane_engine::write::SliceExtent& e : landed.extents) {
      // The end is exclusive: a slice that starts at 4096 and has 100 bytes is answered as {4096,
      // 4196}.
      pairs.push_back(
          enif_make_tuple2(env.raw, enif_make_uint64(env.raw, e.start), enif_make_uint64(env.raw, e.start + e.bytes)));
    }
    return enif_make_tuple3(env.raw, nif::builtin_atoms[nif::kOk], enif_make_uint64(env.raw, landed.total),
                            enif_make_list_from_array(env.raw, pairs.data(), static_cast<unsigned>(pairs.size())));
  }
  std::vector<nif::Raw> outcomes;
  for (const orvane_engine::write::SliceOutcome& o : r.error().outcomes) {
    // The first atom of the append_multi group tags the whole error; indices 1 to 3 stand for
    // landed, refused and unknown, so the group's order must keep to this switch. A landed slice
    // carries a number, the other two carry a text.
    switch (o.tag) {
      case orvane_engine::write::SliceOutcome::Tag::kLanded:
        outcomes.push_back(enif_make_tuple2(env.raw, atoms::append_multi[1], enif_make_uint64(env.raw, o.landed)));
        break;
      case orvane_engine::write::SliceOutcome::Tag::kRefused:
        outcomes.push_back(enif_make_tuple2(env.raw, atoms::append_multi[2], nif::binary_from_text(env, o.text)));
        break;
      case orvane_engine::write::SliceOutcome::Tag::kUnknown:
        outcomes.push_back(enif_make_tuple2(env.raw, atoms::append_multi[3], nif::binary_from_text(env, o.text)));
        break;
    }
  }
  return enif_make_tuple2(
      env.raw, nif::builtin_atoms[nif::kError],
      enif_make_tuple2(env.raw, atoms::append_multi[0],
                       enif_make_list_from_array(env.raw, outcomes.data(), static_cast<unsigned>(outcomes.size()))));
}

// Common path of the plain and the guarded form; a null guards pointer means that the append is
// unguarded.
nif::Term run_multi(nif::Env env, const std::vector<Pair>& pairs, const std::vector<orvane_engine::write::SliceGuard>* guards) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<orvane_engine::write::AppendSlice> slices;
  slices.reserve(pairs.size());
  // The slices borrow the engines and the bytes of the caller's binaries without a copy, so pairs
  // must stay alive until append_multi has returned.
  for (const auto& [s, bytes] : pairs) slices.push_back({&s->box.get(), bytes.data(), bytes.size()});
  const orvane_engine::write::AppendMultiResult r = orvane_engine::write::append_multi(slices, guards);
  // One note is made for the whole batch, however many slices it has and whether or not it
  // succeeded. It is taken before the answer is built, so the time spent on terms is not counted
  // as append time.
  orvane_engine::runtime::write_window_note_append(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()));
  return multi_answer(env, r);
}

nif::Term shard_append_multi(nif::Env env, std::vector<Pair> pairs) { return run_multi(env, pairs, nullptr); }

nif::Term shard_append_multi_guarded(nif::Env env, std::vector<Pair> pairs, std::vector<GuardTerm> guard_terms) {
  // Guards belong to pairs by position, so a different count is refused before anything is
  // appended. A pair that needs no ids or claims guarded still has to bring its own entry.
  if (guard_terms.size() != pairs.size()) {
    return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kError],
                            nif::binary_from_text(env, "append_multi_guarded: " + std::to_string(guard_terms.size()) +
                                                           " guards for " + std::to_string(pairs.size()) + " pairs"));
  }
  std::vector<orvane_engine::write::SliceGuard> guards;
  guards.reserve(guard_terms.size());
  // The terms were decoded into this call's own vector, so the ids can be moved out of it. guards
  // is a local that lives until run_multi returns, which lets its address be passed on.
  for (auto& [ids, claims, stamp] : guard_terms) guards.push_back({std::move(ids), claims_of(claims), stamp});
  return run_multi(env, pairs, &guards);
}

}  // namespace

KORVEL_NIF(shard_tombstone_ids, nif::kDirtyIo);
KORVEL_NIF(shard_tombstone_edge_ids, nif::kDirtyIo);
KORVEL_NIF(shards_aia_prepare, nif::kDirtyIo);
// The release and the multi-slice appends run on the dirty CPU schedulers, a separate set of
// threads from the dirty I/O ones that serve the tombstones and the prepare. Prepares waiting
// there therefore take no thread that a release needs.
KORVEL_NIF(shards_aia_release, nif::kDirtyCpu);
KORVEL_NIF(shard_append_multi, nif::kDirtyCpu);
KORVEL_NIF(shard_append_multi_guarded, nif::kDirtyCpu);

}  // namespace dravik
