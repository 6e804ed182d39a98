// Where the written data of a shard log ends, and what the walk to it
// counts: the image-less open and the scan rebuild read the log from offset
// 0 with it.
//
// Thread-safety: reads the log through its descriptor; the open runs it
// before the engine is shared, the rebuild under the append gate.
#pragma once

#include <cstdint>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::opening {

struct RebuildCounts {
  uint64_t containers = 0;       // non-zero containers scanned
  uint64_t node_containers = 0;  // family 1
  uint64_t edge_containers = 0;  // family 2
  uint64_t tombstones = 0;       // family 0 with bit 0 set
  uint64_t log_end = 0;          // where the written data ends
  uint64_t file_size = 0;        // the log's size at the start of the scan
  uint64_t max_live_id = 0;
  uint64_t edge_endpoint_max = 0;  // the largest node id an edge names
};

// Where the written data of the log ends, found by reading it from offset 0
// up to its size rounded down to a page: at the first all-zero container, or
// (a grid store, whose runs may hold zero containers) after the last page
// that holds anything. Counts the non-zero containers it passes and adds 1
// to log_walks. Read errors are the answer.
io::IoResult<RebuildCounts> log_end_walk(store::ShardEngine& engine);

}  // namespace orvane_engine::opening
