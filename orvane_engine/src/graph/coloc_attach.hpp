// The shard's own colocated pack "{log}.coloc", attached to the engine: the
// pack held open as a one-image list that readers share by reference, so a
// rebuild that removes and rewrites the path never changes what an earlier
// holder reads.
//
// Thread-safety: the slot is swapped and read under `GraphSlots::pack_lock`;
// the list itself is immutable.
#pragma once

#include <cstdint>
#include <memory>

#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/image/image_list.hpp"

namespace orvane_engine::graph {

// Opens "{log}.coloc" and publishes it with its edge count; `log_end` is
// recorded as the end the pack covers when `end_known`. An error (no file, a
// header that fails the checks, a fat image in its place) leaves the slot as
// it was.
io::IoStatus coloc_attach(store::ShardEngine& shard, uint64_t log_end, bool end_known);

// The attached pack, or null.
std::shared_ptr<const image::ImageList> attached_pack(store::ShardEngine& shard);

// What the store's open runs: the pack found beside the log is attached, its
// coverage unknown.
io::IoStatus coloc_attach_at_open(store::ShardEngine& shard, uint64_t log_end);

}  // namespace orvane_engine::graph
