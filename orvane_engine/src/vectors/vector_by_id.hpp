// Float vectors read back by id: an id's current container decides its
// layout (a RUN header of that id, else the layout-1 pieces at 16·v + j),
// and each id gets a status saying what it holds.
//
// Thread-safety: any thread, against a live engine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvane_engine/src/io/page_read.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::vectors {

enum VectorStatus : uint8_t {
  kVecRun = 0,         // a layout-2 vector, bound
  kVecPieces = 1,      // a layout-1 vector
  kVecTornPieces = 2,  // detail: the piece index
  kVecAbsent = 3,
  kVecTombstoned = 4,  // detail: the tombstone's generation
  kVecNotVector = 5,   // detail: the kind
  kVecBadDtype = 6,    // detail: the dtype
  kVecBroken = 7,      // detail: the line
  kVecUnjudged = 8,    // detail: -3 another id's container, -2 present but not fetched, else the read path's code
};

struct VectorById {
  uint8_t status = kVecAbsent;
  int64_t detail = 0;
  std::vector<float> x;  // statuses 0 and 1
};

// One record per id of `ids` (sorted ascending, distinct), in that order.
// A read error of the run pages fails the call.
io::IoResult<std::vector<VectorById>> read_vectors_by_id(store::ShardEngine& engine, std::span<const uint64_t> ids);

// The refusal text of a status that refuses (2, 6, 7, 8), after "label: ".
std::string vector_status_refusal(uint64_t id, const VectorById& v);

}  // namespace orvane_engine::vectors
