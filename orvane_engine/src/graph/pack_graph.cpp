#include "orvane_engine/src/graph/pack_graph.hpp"

#include "orvane_engine/src/graph/coloc_attach.hpp"
#include "orvane_engine/src/fatnode/fat_build_seam.hpp"
#include "orvane_engine/src/fatnode/fat_view.hpp"
#include "orvane_engine/src/image/pack_build.hpp"

namespace orvane_engine::graph {

io::IoResult<uint64_t> pack_graph(store::ShardEngine& shard) {
  const uint64_t end = shard.durable_end.load(std::memory_order_acquire);
  fatnode::GraphSlots& slots = fatnode::graph_slots(shard);
  {
    std::lock_guard lock(slots.pack_lock);
    if (slots.pack && slots.pack_end_known && slots.pack_end == end) return slots.pack_edges;
  }
  if (shard.holds_grid_runs) {
    return io::IoError::msg(fatnode::grid_store_walker_refused_text("pack_graph"), io::IoError::Kind::kInvalidData);
  }
  std::lock_guard build(image::pack_build_lock());
  {
    // A build that waited may find the pack another one just wrote.
    std::lock_guard lock(slots.pack_lock);
    if (slots.pack && slots.pack_end_known && slots.pack_end == end) return slots.pack_edges;
  }
  auto live = fatnode::log_liveness(shard.path);
  auto r = image::pack_build(shard.path, shard.path + ".coloc", shard.n_shards, *live);
  if (!r.ok()) return r.error();
  // A pack of no edges attaches nothing: the slot keeps what it held.
  if (r.value().edges == 0) return uint64_t{0};
  if (auto st = coloc_attach(shard, end, /*end_known=*/true); !st.ok()) return st.error();
  image::pack_note_saving(r.value());
  return r.value().edges;
}

}  // namespace orvane_engine::graph
