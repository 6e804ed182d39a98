// shard_pack_graph's engine side: a shard's log packed into "{log}.coloc",
// answered from the shard's record while the log end is unchanged.
//
// Thread-safety: one pack build per process at a time (the builds of one
// shard would remove and truncate each other's files); the record is read
// and written under the shard's pack lock.
#pragma once

#include <cstdint>

#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::graph {

io::IoResult<uint64_t> pack_graph(store::ShardEngine& shard);

}  // namespace orvane_engine::graph
