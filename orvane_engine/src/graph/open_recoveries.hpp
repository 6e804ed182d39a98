// Installs the graph room's two open-time recoveries (the relocated-slot
// map and the adjacency heads) into the store's open, and the attach of the
// shard's colocated pack after it. Idempotent.
#pragma once

namespace orvane_engine::graph {

void install_open_recoveries();

}  // namespace orvane_engine::graph
