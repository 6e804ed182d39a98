/*
 * Checks all items first, laying out each run and finding the engine of its block, then reserves
 * every extent in one crossing, fills the extents through page tasks and commits. The order
 * matters: a refused item returns before anything is reserved, and locators are answered only once
 * the commit has succeeded. The vectors filled by the first loop and the offsets the crossing
 * gives back share the items' index.
 */
#include "orvane_engine/src/objects/blocks_write.hpp"

#include <string>

#include "orvane_engine/src/objects/page_writer.hpp"
#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/write/crossing.hpp"

namespace orvane_engine::objects {

namespace {

// Rounds up without forming a + b - 1, which could wrap: stream_len has no upper bound yet when it
// is divided here.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

base::Result<BlocksWritten> owned_object_blocks_write(const ObjectRouting& routing,
                                                      std::span<const BlockWriteItem> items) {
  BlocksWritten out;
  if (items.empty()) return out;
  std::vector<ObjectLayout> layouts(items.size());
  std::vector<size_t> engine(items.size());
  std::vector<uint64_t> shard(items.size());
  std::vector<write::AnchoredItem> anchored;
  for (size_t i = 0; i < items.size(); ++i) {
    const BlockWriteItem& it = items[i];
    const std::string wide = "objects_block_invalid: id " + std::to_string(it.id) + " block " +
                             std::to_string(it.block) + " of a " + std::to_string(it.stream_len) + " B object " +
                             std::to_string(it.blocks) + " wide; nothing written";
    if (it.stream_len < 21 || it.blocks < 1 || it.blocks > kMaxBlocks) return base::error(wide);
    ObjectLayout l;
    l.stream_len = it.stream_len;
    l.data = ceil_div(it.stream_len, kCellBytes);
    if (l.data >= (uint64_t{1} << 32)) return base::error(wide);
    l.manifest = ceil_div(it.blocks, kLocatorsPerManifest);
    l.blocks = it.blocks;
    l.layout = 1;
    const uint64_t t = 1 + l.manifest + l.data;
    // Rounds 1 + manifest + data containers up to whole pages of 64. With manifest 1 and data 62
    // that is 127 / 64 = 1 page; one more data container gives 128 / 64 = 2.
    l.pages = (l.manifest + l.data + 64) / 64;
    l.fits = t <= kPageSlots ? kFits : kSpans;
    // Only a block past the first, of a run too long for one page, is taken, and the run must have
    // at least one page per block.
    if ((it.blocks != 1 && t <= kPageSlots) || l.pages < it.blocks || t <= kPageSlots || it.block == 0 ||
        it.block >= it.blocks) {
      return base::error(wide);
    }
    const auto [s, e] = object_layout_blocks_body(l, it.block);
    if (it.bytes.size() != e - s) {
      return base::error("objects_block_invalid: id " + std::to_string(it.id) + " block " + std::to_string(it.block) +
                         " carries " + std::to_string(it.bytes.size()) + " B, not " + std::to_string(e - s) +
                         "; nothing written");
    }
    // The shard follows from id and block together, so the blocks of one object need not share an
    // engine.
    shard[i] = routing.block_shard(it.id, it.block);
    const std::optional<size_t> en = routing.engine_of(shard[i]);
    if (!en) return base::error(not_owned_text(shard[i]));
    engine[i] = *en;
    layouts[i] = l;
    anchored.push_back({routing.engines[*en], block_pages(l, it.block).second * kPage});
  }
  base::Result<write::Crossing> crossing = write::anchored_write(anchored);
  if (!crossing.ok()) return base::error(crossing.error());
  // Kept apart: the crossing moves into its commit or abort.
  const std::vector<uint64_t> at = crossing.value().item_offsets;
  std::vector<std::vector<PageTask>> lists;
  for (size_t i = 0; i < items.size(); ++i) {
    const BlockWriteItem& it = items[i];
    HeadFields f;
    f.id = it.id;
    f.stream_len = it.stream_len;
    f.generation = it.generation;
    f.blocks = it.blocks;
    std::array<uint8_t, 64> head = run_head(f);
    // Clears bytes 32 to 59, which include the anchor that readers load from byte 52 of a head;
    // bytes 60 to 63 stay as run_head made them.
    std::fill(head.begin() + 32, head.begin() + 60, 0);
    std::vector<PageTask> list;
    const uint64_t n = block_pages(layouts[i], it.block).second;
    // Page numbers count from the block's start, not the run's. If kTaskPages were 4, a block of
    // 10 pages would become [0, 4), [4, 8) and [8, 10).
    for (uint64_t s = 0; s < n; s += kTaskPages) {
      PageTask t;
      t.engine = engine[i];
      t.log_offset = at[i] + s * kPage;
      t.first_page = s;
      t.end_page = std::min(n, s + kTaskPages);
      t.head = head;
      t.layout = layouts[i];
      t.block = it.block;
      t.generation = it.generation;
      t.stream = it.bytes;
      list.push_back(t);
    }
    lists.push_back(std::move(list));
  }
  auto wrote = object_pages_write(routing.engines, page_tasks_interleave(std::move(lists)));
  if (!wrote.ok()) {
    return base::error(write::crossing_abort(std::move(crossing.value()), io::IoError::msg(wrote.error())).text());
  }
  if (base::Status done = write::crossing_commit(std::move(crossing.value())); !done.ok()) {
    return base::error(done.error());
  }
  runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kPagesWritten], wrote.value());
  for (size_t i = 0; i < items.size(); ++i) out.locators.push_back(locator_of(shard[i], at[i]));
  out.pages = wrote.value();
  return out;
}

}  // namespace orvane_engine::objects
