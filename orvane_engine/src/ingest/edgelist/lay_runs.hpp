// The run layout of one window of edges: the edges regrouped by source in
// ascending order, each absent id's node container just before its source's
// edges (or alone), so that a source's node and its edges lie together in
// the log.
//
// Thread-safety: pure; touches only its arguments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::ingest {

// An id for which a node container is laid, and the generation it gets.
struct AbsentId {
  uint64_t id = 0;
  uint32_t generation = 1;
};

// Lays `edges` (whole 64-byte edge containers; only the source is read) and
// the node containers of `absent` (strictly ascending ids) into `out`, which
// grows; answers the number of node containers written. On a refusal the
// output is to be discarded.
base::Result<uint64_t> lay_runs(std::span<const uint8_t> edges, std::span<const AbsentId> absent,
                                std::vector<uint8_t>& out);

// The same with every node container at generation 1.
base::Result<uint64_t> lay_runs(std::span<const uint8_t> edges, std::span<const uint64_t> absent,
                                std::vector<uint8_t>& out);

}  // namespace orvane_engine::ingest
