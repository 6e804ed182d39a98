// Owned objects put: a batch of objects written into the logs of one
// handle's engines all or nothing. Every object is validated and its prior
// asked first; then every extent is reserved in one Crossing, the pages are
// written (each multi-page run's head page last, in a second write), the
// crossing is committed, and only then is anything folded into the live
// state. Small objects share pages of their home engine; larger runs get
// one page-aligned extent per block, in the log of the block's shard.
//
// Whole mode (no cells) writes every block here; home mode (cells given:
// the block locators of all blocks) writes block 0 only, the others being
// written on their owner nodes by the blocks write.
//
// Thread-safety: any thread; the crossing holds the engines' write locks
// from the reservation to the commit or abort.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/objects/routing.hpp"

namespace orvane_engine::objects {

struct ObjectPutItem {
  std::optional<std::vector<uint64_t>> cells;  // home mode: the block locators
  std::span<const uint8_t> part;
  uint64_t head_inline = 0;  // min(part, len, 20)
  uint64_t id = 0;
  uint64_t tag = 0;
  uint64_t len = 0;
};

struct PutCounts {
  uint64_t written = 0;
  uint64_t skipped = 0;
  uint64_t pages = 0;
  bool operator==(const PutCounts&) const = default;
};

base::Result<PutCounts> owned_objects_put(const ObjectRouting& routing, std::span<const ObjectPutItem> items,
                                          bool skip_present);

}  // namespace orvane_engine::objects
