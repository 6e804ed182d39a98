/*
 * Empties a shard's warm page slots or the belt's pages, for one shard or for the whole process,
 * and reports how much went: bytes for the warm slots and the full clear, pages for a shard's belt
 * clear.
 */
#include "orvane_engine/src/residency/resident_purge.hpp"

#include <memory>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/fatnode/fat_view.hpp"
#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/io/warm_page_table.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::residency {

uint64_t purge_resident(store::ShardEngine& engine) { return io::warm_table_purge(engine.warm.peek()); }

uint64_t shard_fifo_clear_body(store::ShardEngine& engine) {
  uint64_t pages = 0;
  if (belt::Belt* b = belt::belt_if_built()) pages = b->drop_file(engine.belt_file_key) / belt::kPageBytes;
  const std::shared_ptr<fatnode::FatView> view = fatnode::fat_view_peek(engine);
  // The fat view's store is a shard engine with its own belt file key, so the same function clears
  // it; the recursion ends at an engine without a view or store.
  if (view && view->store) pages += shard_fifo_clear_body(*view->store);
  return pages;
}

uint64_t fifo_clear_all() {
  belt::Belt* b = belt::belt_if_built();
  return b != nullptr ? b->clear_all() : 0;
}

}  // namespace orvane_engine::residency
