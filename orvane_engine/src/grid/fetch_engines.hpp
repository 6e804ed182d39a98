// The grid engines of the calling thread's owned fetch, and the read-ahead
// of grid values the fetch path meets but cannot place.
//
// An owned fetch entry installs the engines of its shard list (in list
// order) for the length of its fetch; the fetch path's read-ahead hands the
// ids it found in no log to grid_header_of_resolved, which warms the belt
// with every run of those ids that the installed engines hold. Outside such
// a fetch the set is empty and nothing happens.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::grid {

// The calling thread's set; empty outside an installed fetch.
std::span<store::ShardEngine* const> fetch_grid_engines() noexcept;

// Installs `engines` as the calling thread's set for its own lifetime and
// restores the previous set when it ends. The engines must outlive it (the
// entry holds their handles for the call). Lives on one thread.
class FetchGridEngines {
 public:
  explicit FetchGridEngines(std::vector<store::ShardEngine*> engines) noexcept;
  ~FetchGridEngines();
  FetchGridEngines(const FetchGridEngines&) = delete;
  FetchGridEngines& operator=(const FetchGridEngines&) = delete;

 private:
  std::vector<store::ShardEngine*> engines_;
  const std::vector<store::ShardEngine*>* previous_;
};

// Arms belt read-ahead of every run of each value id that the calling
// thread's set holds, walking runs 0, 1, ... until one is missing; a run
// whose header fails its check is skipped. `mode` goes to the belt
// unchanged. Never fails: read-ahead is a guess.
void grid_header_of_resolved(std::span<const uint64_t> ids, uint8_t mode) noexcept;

// Hands the fetch path's unplaced ids to grid_header_of_resolved; the
// installer above calls it once.
void install_grid_fetch_readahead_once() noexcept;

}  // namespace orvane_engine::grid
