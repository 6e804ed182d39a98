#include "orvane_engine/src/store/store_state.hpp"

#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::store {

ShardStore::ShardStore(ShardEngine& engine, IndexMap dense_map, IndexMap dead_map, uint64_t ring_size)
    : locate(std::move(dense_map), kDenseCapacity),
      dead(std::move(dead_map)),
      services(engine),
      live(std::make_unique<RecentWriteRing>(ring_size), locate, dead, &services.hooks) {
  // Image pages live on the belt under a key of their own, apart from the
  // log's pages.
  // The page readers cache image pages under the shard's own belt key (kind
  // 1), so that is where an adoption must drop or invalidate them.
  image.image_file_key = engine.belt_file_key;
  auto stats = device_write_stats_of_fd(engine.log_fd);
  write = std::make_unique<LogWriteState>(stats.ok() ? stats.value() : nullptr, kernel_log_write_sys(),
                                          &engine.append_cursor, &engine.active_appenders);
}

void store_set_partition(ShardEngine& engine, uint64_t n_shards, uint64_t shard_index) {
  const uint64_t n = n_shards == 0 ? 1 : n_shards;
  engine.n_shards = n;
  engine.shard_index = shard_index;
  if (engine.store) {
    engine.store->image.n_shards = n;
    engine.store->image.shard_index = shard_index;
    engine.store->live.n_shards.store(n, std::memory_order_relaxed);
    engine.store->live.shard_index.store(shard_index, std::memory_order_relaxed);
  }
}

}  // namespace orvane_engine::store
