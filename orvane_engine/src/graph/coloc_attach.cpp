/*
 * Opens the pack file beside a shard's log and swaps it into the engine's record under the pack
 * lock. All checks run on the opened list first, so a failed attach never disturbs the pack
 * readers already share.
 */
#include "orvane_engine/src/graph/coloc_attach.hpp"

#include <string>

namespace orvane_engine::graph {

io::IoStatus coloc_attach(store::ShardEngine& shard, uint64_t log_end, bool end_known) {
  const std::string path = shard.path + ".coloc";
  auto opened = image::open_image_files(std::span<const std::string>(&path, 1));
  if (!opened.ok()) return opened.error();
  if (opened.value().images.empty() || opened.value().images[0].fat) {
    return io::IoError::msg("coloc_attach: " + path + " is a fat image, not a colocated pack",
                            io::IoError::Kind::kInvalidData);
  }
  // Read before the next line moves the list out of opened.
  const uint64_t edges = opened.value().images[0].edges;
  auto list = std::make_shared<const image::ImageList>(std::move(opened).value());
  fatnode::GraphSlots& slots = fatnode::graph_slots(shard);
  std::shared_ptr<const image::ImageList> old;
  {
    // Pack, end and edge count change under one lock, so a holder of pack_lock never sees the
    // numbers of one pack beside another.
    std::lock_guard lock(slots.pack_lock);
    old = std::move(slots.pack);
    slots.pack = std::move(list);
    slots.pack_end_known = end_known;
    slots.pack_end = log_end;
    slots.pack_edges = edges;
  }
  // The old list's descriptors close here, outside the lock, unless a reader
  // still holds it.
  return {};
}

std::shared_ptr<const image::ImageList> attached_pack(store::ShardEngine& shard) {
  fatnode::GraphSlots& slots = fatnode::graph_slots(shard);
  std::lock_guard lock(slots.pack_lock);
  return slots.pack;
}

io::IoStatus coloc_attach_at_open(store::ShardEngine& shard, uint64_t log_end) {
  return coloc_attach(shard, log_end, /*end_known=*/false);
}

}  // namespace orvane_engine::graph
