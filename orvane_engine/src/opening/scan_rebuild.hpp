// The scan rebuild: the locate state of a store rebuilt from its log alone,
// by the open of a store without an image and by shard_scan_rebuild/1.
//
// Which container of an id is current has one rule here as everywhere: the
// higher generation wins, equal generations go to the later log offset.
//
// Thread-safety: the open runs it before the engine is shared; a live
// engine's rebuild holds the append gate exclusively.
#pragma once

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/opening/log_end_walk.hpp"
#include "orvane_engine/src/store/log_walk.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::opening {

// Rebuilds the locate state from the log alone: forgets the dense slots,
// the sparse index and the DeadPlane, reinstalls every record and tombstone
// up to the first all-zero container, sets append_cursor = durable_end
// there, recounts the store and (for ids of the dense range) builds or
// extends the arith image and adopts it. The caller keeps appends out.
// The open reads the whole file (kFileEnd); a live engine takes nothing
// past the page holding its durable end (kDurableEnd): bytes there belong to
// appends that were refused, never to acknowledged data.
io::IoResult<RebuildCounts> scan_rebuild(store::ShardEngine& engine, store::WalkBound bound = store::WalkBound::kFileEnd);

// Writes and adopts an arith image that covers none of the log (watermark
// 0): the open that skips the rebuild leaves its store image-backed, and the
// next open replays the whole log past it.
io::IoStatus adopt_empty_image(store::ShardEngine& engine);

// The rebuild of an open engine (shard_scan_rebuild/1): no append runs
// while it does, since it moves the cursor.
io::IoResult<RebuildCounts> shard_scan_rebuild_body(store::ShardEngine& engine);

}  // namespace orvane_engine::opening
