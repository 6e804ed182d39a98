// The store side of a shard's open and of its derived files: the scan
// rebuild of an image-less store, the image open with its tail replay, the
// checkpoint.
//
// Which container of an id is current has one rule here as everywhere: the
// higher generation wins, equal generations go to the later log offset.
//
// Thread-safety: the open's steps run before the engine is shared; the
// checkpoint and the rebuild take the engine's locks as their comments say.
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

namespace orvane_engine::shard {

struct ShardEngine;

// Rebuilds the locate state from the log alone: forgets the dense slots,
// the sparse index and the DeadPlane, reinstalls every record and tombstone
// up to the first all-zero container, sets append_cursor = durable_end
// there, recounts the store and (for ids of the dense range) builds or
// extends the arith image and adopts it. The caller keeps appends out.
// The open reads the whole file (kFileEnd); a live engine takes nothing
// past the page holding its durable end (kDurableEnd): bytes there belong to
// appends that were refused, never to acknowledged data.
io::IoResult<RebuildCounts> scan_rebuild(ShardEngine& engine, WalkBound bound = WalkBound::kFileEnd);

// Writes and adopts an arith image that covers none of the log (watermark
// 0): the open that skips the rebuild leaves its store image-backed, and the
// next open replays the whole log past it.
io::IoStatus adopt_empty_image(ShardEngine& engine);

// The rebuild of an open engine (shard_scan_rebuild/1): no append runs
// while it does, since it moves the cursor.
io::IoResult<RebuildCounts> shard_scan_rebuild_body(ShardEngine& engine);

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

io::IoStatus shard_open_image(ShardEngine& engine, colocate_stream::ArithHeaderFacts facts,
                              std::optional<std::pair<uint64_t, uint64_t>> partition,
                              const std::optional<Superblock>& sb, SlotCheckBeside* slots = nullptr,
                              bool* slots_refused = nullptr);

// Makes the image and the superblock current at the durable end.
io::IoStatus shard_checkpoint_body(ShardEngine& engine);

// Extends the image of the engine's (new) partition over the durable log and
// adopts it, then drops from the live index what it covers. Failures are
// reported on standard error: the live map keeps serving the ids.
void partition_image_attach(ShardEngine& engine);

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
std::optional<PartitionRebuildFailure> partition_images_rebuild(ShardEngine& engine, uint64_t durable_end);

}  // namespace orvane_engine::shard
