// The terms the graph NIFs share: u64 binaries, the (src, after) pairs of
// the out-edge requests, and the out-edge rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dravik/src/atoms.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/graph/out_edges.hpp"
#include "orvane_engine/src/store/container.hpp"

namespace dravik {

// The little-endian u64 values of `b`; a trailing partial value is ignored.
inline std::vector<uint64_t> u64s_of(nif::Bytes b) {
  std::vector<uint64_t> out(b.size() / 8);
  for (size_t i = 0; i < out.size(); ++i) out[i] = orvane_engine::load_le64(b.data() + 8 * i);
  return out;
}

// The pairs of two binaries of whole, equally many u64 values; otherwise
// "{label}: {} src bytes and {} after bytes (u64-LE each, one per src)".
inline nif::Result<std::vector<orvane_engine::graph::OutEdgesSrc>> out_edges_srcs(nif::Bytes srcs, nif::Bytes afters,
                                                                                 const char* label) {
  if (srcs.size() != afters.size() || srcs.size() % 8 != 0) {
    return nif::error(std::string(label) + ": " + std::to_string(srcs.size()) + " src bytes and " +
                      std::to_string(afters.size()) + " after bytes (u64-LE each, one per src)");
  }
  const std::vector<uint64_t> ids = u64s_of(srcs);
  const std::vector<uint64_t> cursors = u64s_of(afters);
  std::vector<orvane_engine::graph::OutEdgesSrc> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out[i] = {ids[i], cursors[i]};
  return out;
}

// {edges, Dsts, Rels} | {page, Dsts, Rels, Next | nil, Total} | {could_not_read, Text}
inline nif::Term out_edges_row_term(nif::Env env, const orvane_engine::graph::SrcEdges& row) {
  using Kind = orvane_engine::graph::SrcEdges::Kind;
  auto bin = [&](const std::vector<uint64_t>& v) -> nif::Raw {
    auto t = nif::binary_from_u64s(env, v, "out_edges");
    if (!t.ok()) nif::panic(t.error());
    return t.value().raw;
  };
  switch (row.kind) {
    case Kind::kEdges:
      return {enif_make_tuple3(env.raw, atoms::out_edges[0], bin(row.dests), bin(row.rels))};
    case Kind::kPage: {
      nif::Raw next = row.next ? enif_make_uint64(env.raw, *row.next) : nif::Raw(nif::builtin_atoms[nif::kNil]);
      return {enif_make_tuple5(env.raw, atoms::out_edges[1], bin(row.dests), bin(row.rels), next,
                               enif_make_uint64(env.raw, row.total))};
    }
    case Kind::kCouldNotRead:
      break;
  }
  return {enif_make_tuple2(env.raw, atoms::out_edges[2], nif::binary_from_text(env, row.text).raw)};
}

inline nif::Term out_edges_rows_term(nif::Env env, const std::vector<orvane_engine::graph::SrcEdges>& rows) {
  std::vector<nif::Raw> terms;
  terms.reserve(rows.size());
  for (const auto& r : rows) terms.push_back(out_edges_row_term(env, r).raw);
  return {enif_make_list_from_array(env.raw, terms.data(), static_cast<unsigned>(terms.size()))};
}

}  // namespace dravik
