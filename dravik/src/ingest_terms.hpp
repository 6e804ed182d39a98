// Terms the ingest NIFs share: the optional byte limit (nil or a u64) and
// the counts of a bulk ingest.
#pragma once

#include <cstdint>
#include <optional>

#include "dravik/src/atoms.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_bulk.hpp"

namespace dravik {

// nil, or a non-negative integer that fits 64 bits; anything else raises
// badarg.
inline std::optional<uint64_t> decode_byte_limit(nif::Env env, nif::Term t) {
  if (enif_is_identical(t.raw, nif::builtin_atoms[nif::kNil].raw)) return std::nullopt;
  ErlNifUInt64 v = 0;
  if (!enif_get_uint64(env.raw, t.raw, &v)) throw nif::Failure::bad_arg();
  return static_cast<uint64_t>(v);
}

// {Nodes, Edges}, or {Nodes, Edges, #{malformed => M, extra_fields => X}}
// when either count is not 0.
inline nif::Result<nif::Term> ingest_counters_map(nif::Env env, const orvane_engine::ingest::IngestCounts& c) {
  ErlNifEnv* e = env.raw;
  const nif::Raw nodes = enif_make_uint64(e, c.nodes);
  const nif::Raw edges = enif_make_uint64(e, c.edges);
  if (c.malformed == 0 && c.extra_fields == 0) return nif::Term(enif_make_tuple2(e, nodes, edges));
  nif::Raw keys[2] = {atoms::ingest[0].raw, atoms::ingest[1].raw};
  nif::Raw values[2] = {enif_make_uint64(e, c.malformed), enif_make_uint64(e, c.extra_fields)};
  nif::Raw map = 0;
  if (!enif_make_map_from_arrays(e, keys, values, 2, &map)) {
    return nif::error("edge-list ingest: the counts map could not be built");
  }
  return nif::Term(enif_make_tuple3(e, nodes, edges, map));
}

}  // namespace dravik
