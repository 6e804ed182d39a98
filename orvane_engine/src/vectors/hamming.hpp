// Hamming top-k over the vector codes of a shard, and the codes of named
// ids.
//
// The scan reads every whole durable page once, as one pool task per slice
// of the log, each keeping a bounded heap of its best (distance, id) pairs.
// The log keeps every version of a code, so the merged candidates are always
// checked by id against the current containers: a deleted or rewritten code
// answers as it stands now, and when too few candidates survive the scan runs
// again with twice as many.
//
// Thread-safety: any thread, against a live engine.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvane_engine/src/io/page_read.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::vectors {

struct CodeCandidate {
  uint32_t distance = 0;
  uint64_t id = 0;
  auto operator<=>(const CodeCandidate&) const = default;
};

enum class CandidateMode : uint8_t { kExactPair, kDistinctId };

// At most `want` candidates of the whole durable log, ascending.
io::IoResult<std::vector<CodeCandidate>> hamming_candidates(store::ShardEngine& engine, std::span<const uint8_t> query,
                                                            uint64_t want, CandidateMode mode);

// At most k ids whose current code lies nearest the query, ascending.
io::IoResult<std::vector<CodeCandidate>> top_k_hamming(store::ShardEngine& engine, std::span<const uint8_t> query,
                                                       uint64_t k);

// 44 bytes per id, in order: bytes 16..59 of the id's current container,
// zeros for no container and for the vector kinds that are not codes
// (0x41..0x4F).
std::vector<uint8_t> read_vec_codes(store::ShardEngine& engine, std::span<const uint64_t> ids);

}  // namespace orvane_engine::vectors
