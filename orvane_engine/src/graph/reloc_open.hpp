// The relocated-slot map of a log shard, rebuilt at open.
//
// Every relocation of a container to a later log offset is a 16-byte record
// {old, new} in the shard's relocation log "{}.reloc"; a checkpoint writes
// the map as it stood into the snapshot "{}.img.reloc", which says how much
// of the log it covers. At open reloc_state_at_open adopts a snapshot that
// checks out, replays the records past it, checks a sample of relocations
// against the log's containers, repairs the relocation log (cuts a torn
// tail, or rewrites it without bad records through "{}.cmp.reloc") and
// publishes the map. Files that are missing, damaged or of another log are
// removed and the engine keeps the map it was built with. A sample page the
// log read does not answer is an I/O error, which leaves both files as they
// are.
//
// Records are judged against the append cursor, so the open runs this after
// the rebuild or the tail replay has set it.
//
// Thread-safety: runs on the opening thread before the engine is shared;
// the live-index lock is taken to swap the map.
#pragma once

#include <cstdint>
#include <span>

#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::graph {

struct RelocRecord {
  uint64_t old_offset = 0, new_offset = 0;
};

io::IoStatus reloc_state_at_open(store::ShardEngine& engine);

enum class SampleVerdict : uint8_t { kMatch, kMismatch };

// The sampled records: all of at most 8, else k (n - 1) / 7 for k = 0..7.
io::IoResult<SampleVerdict> reloc_sample_check(store::ShardEngine& engine, std::span<const RelocRecord> records);

// The sample indices of n records.
std::vector<uint64_t> reloc_sample_indices(uint64_t n);

}  // namespace orvane_engine::graph
