// The greedy best-first walk over a fat-node graph by code distance: nodes
// are scored by the Hamming distance of the code stored at Base + node to a
// query code, and expanded through their out-neighbours while a candidate
// can still improve a full result set of W = max(Ef, K) nodes.
//
// Thread-safety: any thread; the walk reads through the engine's readers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/vectors/hamming.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::vectors {

// One distance per id, in order, to the codes stored at base + id.
std::vector<uint32_t> ann_code_distances(store::ShardEngine& engine, std::span<const uint8_t> query, uint64_t base,
                                         std::span<const uint64_t> ids);

// At most k (distance, node) pairs, ascending; a failed neighbour read fails
// the call with its text.
io::IoResult<std::vector<CodeCandidate>> ann_greedy(store::ShardEngine& engine, std::span<const uint8_t> query,
                                                    std::span<const uint64_t> entries, uint64_t ef, uint64_t k,
                                                    uint64_t base);

}  // namespace orvane_engine::vectors
