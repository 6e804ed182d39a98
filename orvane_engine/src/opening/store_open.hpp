// The open of a store with an arith image: the partition, the attach, the
// tail replay past the watermark and the rebuilds of a partition's images.
// The image-less open rebuilds from the log instead (scan_rebuild.hpp); the
// checkpoint writes what the next open starts from (checkpoint.hpp).
//
// Which container of an id is current has one rule here as everywhere: the
// higher generation wins, equal generations go to the later log offset.
//
// Thread-safety: the open's steps run before the engine is shared; the
// partition's rebuild takes the image lock as its comment says.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/opening/log_end_walk.hpp"
#include "orvane_engine/src/store/live_index.hpp"
#include "orvane_engine/src/store/log_walk.hpp"
#include "orvane_engine/src/opening/slot_check_beside.hpp"
#include "orvane_engine/src/store/superblock.hpp"
#include "orvane_engine/src/opening/tail_replay.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::opening {

// The open of a store with a valid "{log}.arith": partition, attach, tail
// replay past the watermark (append_cursor = durable_end = the log end),
// counts and the refresh of a long tail. `sb` is the superblock as the open
// read it (nullopt: missing or foreign): the replay bounds a clean tail and
// seals the reservation gaps of a dirty one (clean_tail.hpp,
// reservation_gaps.hpp) as it reads the tail.
//
// `slots` (when given) is the image check's reads (the first slots and the
// commit record), still running: the open
// takes its verdict before it adopts the image or writes anything, and,
// where the tail's refresh goes to the refresher, only once the replay has
// read the tail beside it. When the slots disagree the open stops there with
// `*slots_refused` set (and an error whose text is the check's clause): the
// caller drops the engine and opens the log without the image.
// Tests: called by shard_open_image once its replay has read the tail beside
// the slot check, before it asks for the verdict (a crash test kills there).
inline void (*open_walked_beside_hook)() = nullptr;

io::IoStatus shard_open_image(store::ShardEngine& engine, image::ArithHeaderFacts facts,
                              std::optional<std::pair<uint64_t, uint64_t>> partition,
                              const std::optional<store::Superblock>& sb, SlotCheckBeside* slots = nullptr,
                              bool* slots_refused = nullptr);

// Extends the image of the engine's (new) partition over the durable log and
// adopts it, then drops from the live index what it covers. Failures are
// reported on standard error: the live map keeps serving the ids.
void partition_image_attach(store::ShardEngine& engine);

// Why the rebuild of both images of the engine's partition failed: in the
// build (the images on disk and in memory are as they were) or in the
// adoption of what it built.
struct PartitionRebuildFailure {
  bool adopting = false;
  io::IoError error;
};

// Builds the arith and the vector image of the engine's partition over the
// log below its durable end (the whole page-rounded log when 0) under the
// image lock, adopts them, then drops from the live index what they cover.
std::optional<PartitionRebuildFailure> partition_images_rebuild(store::ShardEngine& engine, uint64_t durable_end);

}  // namespace orvane_engine::opening
