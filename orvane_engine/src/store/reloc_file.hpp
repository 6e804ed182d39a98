// The relocation record beside a log, "{log}.reloc": for every container
// that relocation (or a rewrite at a higher offset) left stale, its old and
// its new log offset. The open rebuilds the live index's relocation mask
// from it; scans skip the slots the mask marks.
//
// Layout (little-endian): "KRVLRELC", u64 version 1, 48 zero bytes; then
// 16-byte records {u64 old, u64 new}. The open's side (the mask rebuilt, the
// file repaired) is the graph room's reloc_state_at_open.
//
// Thread-safety: reloc_record serialises on the live index's snapshot lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/live_index.hpp"

namespace orvane_engine::store {

struct ShardEngine;

inline constexpr uint64_t kRelocHeader = 64;
inline constexpr uint64_t kRelocRecord = 16;

// Records old -> new pairs: the file first, then the mask. Answers how many
// were recorded (pairs already marked, repeated or invalid are not). With
// `full`, the pages the pairs name that are then marked in every slot are
// added to it (LiveIndex::mark_relocated).
io::IoResult<uint64_t> reloc_record(ShardEngine& engine, std::span<const RelocPair> pairs,
                                    std::vector<uint64_t>* full = nullptr);

// Where the next record goes in a file of `size` bytes: past the header and
// the whole records, so a partial one left by a short write is overwritten
// rather than shifting every later record.
uint64_t reloc_next_record_at(uint64_t size);

}  // namespace orvane_engine::store
