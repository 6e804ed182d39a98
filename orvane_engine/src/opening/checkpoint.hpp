// The checkpoint: the image, the relocation image, the superblock and the
// fold's figures made current at the durable end, so that the next open
// starts from them rather than from the log.
//
// Thread-safety: any thread while the engine is open; the image step holds
// the image lock, the superblock write the superblock lock.
#pragma once

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::opening {

// Makes the image and the superblock current at the durable end.
io::IoStatus shard_checkpoint_body(store::ShardEngine& engine);

}  // namespace orvane_engine::opening
