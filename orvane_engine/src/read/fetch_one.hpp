// The single-id fetch behind shard_fetch/2: the container of one id, or why
// there is none.
//
// An id whose current container lies in the log is copied out of the
// shard's warm page table without a lock; a miss reads the page into the
// table, then runs a fetch wave. On an image-backed shard the ids the image
// serves go to the fetch planner, which weighs the live record against the
// image slot. A container is answered only when it carries the requested
// id and is not empty. An id the shard holds but whose page cannot be read,
// or whose every copy holds another id, answers kCouldNotRead, never
// kAbsent.
//
// Thread-safety: any thread; takes no lock on the fast path.
#pragma once

#include <cstdint>

#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

struct FetchOneAnswer {
  enum Outcome : uint8_t { kFound = 0, kAbsent = 1, kDeleted = 2, kCouldNotRead = 3 };
  Outcome outcome = kAbsent;
  Container container{};  // meaningful for kFound
};

FetchOneAnswer fetch_one(store::ShardEngine& engine, uint64_t id);

}  // namespace orvane_engine::read
