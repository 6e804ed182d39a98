// The nodes k-NN queries read, kept per shard across calls. A node read
// answers a later query only while the shard's log is as it was: the epoch
// is the log's append cursor and durable end, taken before and after each
// use, and a use starts only with no append in flight. Every write that can
// change what a node read answers (an append, a tombstone, a rewritten
// vector or neighbour list) reserves log bytes first, so it moves the epoch
// and the kept nodes go.
//
// Thread-safety: one query task holds a shard's cache at a time; a task that
// finds it held walks uncached.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/vectors/knn_index.hpp"

namespace orvane_engine::vectors {

class KnnQueryCacheHold {
 public:
  // Takes `engine`'s cache for vectors of width d, emptied when the log
  // moved since its last use; cache() is null when the cache is held by
  // another task or an append is in flight.
  KnnQueryCacheHold(store::ShardEngine& engine, uint64_t d);
  // Keeps what the walk read only when the log did not move meanwhile.
  ~KnnQueryCacheHold();
  KnnQueryCacheHold(const KnnQueryCacheHold&) = delete;
  KnnQueryCacheHold& operator=(const KnnQueryCacheHold&) = delete;

  KnnNodeCache* cache() const { return cache_; }

  struct Slot;

 private:
  store::ShardEngine& engine_;
  std::shared_ptr<Slot> slot_;
  std::unique_lock<std::mutex> held_;
  KnnNodeCache* cache_ = nullptr;
};

// The shards whose caches are kept at once; past it the least recently
// used one goes.
inline constexpr uint64_t kKnnQueryCacheShards = 8;

}  // namespace orvane_engine::vectors
