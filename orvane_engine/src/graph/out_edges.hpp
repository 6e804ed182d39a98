// The graph room: graphs over fat-node stores and log shards: out-edges and
// their log overlay, traversals, the walks' level expansion, trace paths, the
// packed log and its attach, and the two open-time recoveries it installs in
// the store's open. Out-edge reads hold no lock while pages are read, so any
// number of callers read one store at once. Callers: the walks and vector
// rooms, dravik's graph NIFs (which install the recoveries at load) and
// benchmarks.
//
// Out-edges of fat-image nodes, in windows a caller pages through with a
// cursor, and the one-id form `neighbours`.
//
// out_edges reads at most three page sets per call (node pages with the
// header page, overflow pages, rel pages), each sorted and deduplicated over
// all sources. A source the image does not hold answers an empty list; a
// node whose stored destinations do not number its degree answers
// could_not_read with the mismatch, but only for a non-empty window. A
// destination rank at or above the node count is dropped with its rel.
// Whole-call failures (a page read, a missing page, a torn record) discard
// every answer of the call.
//
// shard_out_edges_read reads a fat-node store directly and any other shard
// through its fat view, held for the read.
//
// Thread-safety: no lock is held while pages are read; any number of
// callers read one store at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::graph {

struct OutEdgesSrc {
  uint64_t id = 0;
  uint64_t after = 0;  // how many of the node's out-edges to skip
};

struct SrcEdges {
  enum class Kind : uint8_t { kEdges, kPage, kCouldNotRead };
  Kind kind = Kind::kEdges;
  std::vector<uint64_t> dests;
  std::vector<uint64_t> rels;    // one per dest when rels were asked for
  std::optional<uint64_t> next;  // kPage: the window's end when more remain
  uint64_t total = 0;            // kPage: the node's degree
  std::string text;              // kCouldNotRead
};

inline constexpr const char* kImageWithoutRel = "image_without_rel";

// One answer per src, in order; `n` is the node count the ranks are judged
// against; 4096 is added to `bytes_read` per page read.
io::IoResult<std::vector<SrcEdges>> out_edges(store::ShardEngine& store, const fatnode::FatFacts& facts,
                                              std::span<const OutEdgesSrc> srcs, uint64_t limit, bool with_rels,
                                              uint64_t n, uint64_t& bytes_read);

io::IoResult<std::vector<SrcEdges>> shard_out_edges_read(store::ShardEngine& shard, std::span<const OutEdgesSrc> srcs,
                                                         uint64_t limit, bool with_rels);

// The whole out-list of one id (empty for an id the image does not hold).
io::IoResult<std::vector<uint64_t>> neighbours(store::ShardEngine& shard, uint64_t id);

}  // namespace orvane_engine::graph
