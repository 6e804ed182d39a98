// Routing of owned objects: a call names the handle's engines, the cluster's
// shard count and a route table from global shard to engine index. An id's
// home shard is id mod max(n_shards, 1) and block b of its run lies on shard
// (home + b) mod max(n_shards, 1); a shard is owned here when its route
// names one of the engines.
//
// Thread-safety: a plain view; the engines are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::objects {

using store::ShardEngine;

struct ObjectRouting {
  std::span<ShardEngine* const> engines;
  uint64_t n_shards = 1;
  std::span<const uint32_t> routes;

  uint64_t modulus() const { return n_shards == 0 ? 1 : n_shards; }
  uint64_t home(uint64_t id) const { return id % modulus(); }
  uint64_t block_shard(uint64_t id, uint64_t b) const { return (home(id) + b) % modulus(); }
  // The engine index of a shard, or none when this handle does not own it.
  std::optional<size_t> engine_of(uint64_t shard) const {
    if (shard >= routes.size() || routes[shard] >= engines.size()) return std::nullopt;
    return routes[shard];
  }
};

// The ownership refusals.
std::string not_owned_text(uint64_t shard);
std::string head_not_owned_text(uint64_t id);

// body(i) for every listed index: on the worker pool when there are two or
// more (the call waits for all), else inline; `inline_only` keeps every run
// on the calling thread, in order.
template <class F>
void run_each(const std::vector<size_t>& which, bool inline_only, F&& body) {
  if (which.size() < 2 || inline_only) {
    for (size_t i : which) body(i);
    return;
  }
  runtime::worker_pool_start();
  runtime::Tasks tasks;
  tasks.reserve(which.size());
  for (size_t i : which) tasks.emplace_back([&body, i] { body(i); });
  runtime::run_scoped(std::move(tasks));
}

}  // namespace orvane_engine::objects
