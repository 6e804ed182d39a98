// The graph read-ahead after a fetch: the records a fetch has just served
// are read for the ids their edges name, and those ids' pages go to the belt
// motor of the shard log's device, so that the next hop of a graph walk
// finds them on the belt.
//
// Two places hand over what they read: every fetch wave over the warm page
// table (shards without an image), and every plan pass of the fetch planner
// (image-backed shards). A wave sorts the destinations by class (plain,
// strong, weak) and hands each class over at hop 1; a plan pass hands the
// weak ones over apart from the plain and strong ones, and reads the image
// pages of destinations that live only in the image through the plan's own
// reader. On image-backed shards the motors follow the chain themselves
// through a locator over the shard's live id map; elsewhere the ids a motor
// found in the pages it read wait in the shard's backlog, and the shard's
// next fetch hands them over one hop deeper. Either way no chain passes
// motor::kChainDepthLimit hops.
//
// Read-ahead is bounded by the belt's read-ahead credit and at most 64 ids
// per wave or plan, does nothing while the belt is disarmed, and never
// changes or fails a fetch: whatever goes wrong in it (no motor, a refused
// queue, an unreadable page, a fault) is dropped.
//
// Thread-safety: any thread; several fetches of one shard run it at once.
// The backlog's own mutex is held only while records are moved out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_engine/src/motor/belt_motor.hpp"
#include "orvane_engine/src/store/live_index.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

// Installs the read-ahead as the fetch path's wave and plan hooks; a second
// call installs the same again.
void install_fetch_readahead() noexcept;
// The same, once per process: the first engine built calls it.
void install_fetch_readahead_once() noexcept;

// Ids a read-ahead found in no log and no image, with their class, go to
// this hook: the grid room installs one that warms the runs of such ids when
// the calling thread's owned fetch carries grid engines. It must not fail.
using UnplacedReadaheadHook = void (*)(std::span<const uint64_t> ids, uint8_t cls) noexcept;
// Answers the hook it replaced.
UnplacedReadaheadHook set_unplaced_readahead_hook(UnplacedReadaheadHook hook) noexcept;

// Hands the backlog of `engine` to its motor, up to the belt's read-ahead
// credit, at the hop each record names.
void drain_readahead_backlog(store::ShardEngine& engine) noexcept;

// A locator over one shard's live id map: an id's newest offset, or that
// offset marked to skip when the container is a tombstone.
motor::LocatorPtr live_map_locator(store::LiveIdMapRef map, uint64_t n_shards, uint64_t shard_index,
                            uint64_t durable_end);

}  // namespace orvane_engine::read
