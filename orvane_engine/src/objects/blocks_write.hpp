// Object blocks write: the blocks past block 0 of layout-1 runs, written on
// the node that owns each block's shard into freshly reserved page-aligned
// extents, all reserved in one Crossing and committed together (or sealed
// together on failure). Each block's locator is answered for the caller to
// put into the object's manifest; the blocks are reached only through it.
//
// Thread-safety: any thread; the crossing holds the engines' write locks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/objects/routing.hpp"

namespace orvane_engine::objects {

struct BlockWriteItem {
  std::span<const uint8_t> bytes;  // the block's part of the stream
  uint64_t id = 0;
  uint64_t stream_len = 0;  // B
  uint32_t blocks = 0;
  uint32_t block = 0;
  uint32_t generation = 0;
};

struct BlocksWritten {
  std::vector<uint64_t> locators;
  uint64_t pages = 0;
};

base::Result<BlocksWritten> owned_object_blocks_write(const ObjectRouting& routing,
                                                      std::span<const BlockWriteItem> items);

}  // namespace orvane_engine::objects
