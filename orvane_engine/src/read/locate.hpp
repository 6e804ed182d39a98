// Locate and presence: whether ids exist in one shard, without fetching
// their containers for the caller.
//
// locate_ids classifies a batch as absent, live, deleted or unreadable, with
// the tombstone generation of every deleted id and the error number of every
// unreadable one; read failures are statuses, never errors of the call.
// id_presence tells whether the shard holds any record of one id and the
// newest generation it knows (what the next write of the id is numbered
// from). select_by_status picks ids by their answered statuses.
//
// Thread-safety: any thread, against a live engine. A write that lands
// while they run may or may not be seen; a record seen is never torn.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane_engine::store {
struct ShardEngine;
class ResolveServices;
}

namespace orvane_engine::read {

enum LocateStatus : uint8_t { kAbsent = 0, kLive = 1, kDeleted = 2, kCouldNotRead = 3 };

// The code of an unreadable id whose failure carries no error number.
inline constexpr uint32_t kNoErrno = 0xFFFFFFFFu;

struct LocateAnswer {
  std::vector<uint8_t> statuses;   // one per id, in input order
  std::vector<uint32_t> tomb_gens;  // one per status-2 id, in input order
  std::vector<uint32_t> cnr_codes;  // one per status-3 id, in input order
};

// Ids worked on together: their image pages are read once per chunk.
inline constexpr uint64_t kLocateChunk = 4096;

LocateAnswer locate_ids(store::ShardEngine& engine, std::span<const uint64_t> ids);

struct Presence {
  bool found = false;
  uint32_t generation = 0;  // meaningful when found
  bool operator==(const Presence&) const = default;
};
Presence id_presence(store::ShardEngine& engine, uint64_t id);
// The same, with the image and its slots read through `services`.
Presence id_presence(store::ShardEngine& engine, uint64_t id, store::ResolveServices& services);

// ids[i] for the first min(|ids|, |statuses|) positions whose status is
// wanted[0], or (when wanted.size() is 2) wanted[1]; input order kept.
std::vector<uint64_t> select_by_status(std::span<const uint64_t> ids, std::span<const uint8_t> statuses,
                                       std::span<const uint8_t> wanted);

}  // namespace orvane_engine::read
