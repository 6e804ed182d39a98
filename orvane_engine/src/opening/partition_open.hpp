// A shard as one partition of a store split over several shards: the open's
// judgement of the ids an image of its partition does not hold, and the
// reconciliation of the partition a caller names with the one the image
// records and the one its slots prove.
//
// Partition i of n owns the ids with id mod n = i (and, beside a vector
// image, the pieces placed by id / 16). Its image holds only those; the ids
// of other partitions that were appended to this log ("placement-foreign")
// live below the image watermark in the log alone, so every open of such an
// image replays them into the live map or they would be lost.
//
// Thread-safety: all of it runs on the opening thread before the engine is
// shared.
#pragma once

#include <cstdint>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/store/live_index.hpp"
#include "orvane_engine/src/store/log_walk.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::opening {

// The image heal check of an image open with n_shards > 1: an image whose
// page 0 proves no single shard leaves the engine shard_unproven; one whose
// slots prove another shard than its header states is served (and later
// rewritten) as the proven one. Answers whether the partition was healed.
bool image_heal_check(store::ShardEngine& engine, const image::ArithHeaderFacts& facts);

// The legacy judgement of an image open with n_shards > 1: unless the image
// is judged free of placement-foreign ids (header byte 0), they are merged
// from [0, watermark) into `table` and the judgement is stamped into byte 0.
// `partition_changed` disregards a judgement made for another partition.
// Sets foreign_live_ids and placement_heal_due from the table. A failed
// replay refuses the open.
io::IoStatus legacy_image_judge(store::ShardEngine& engine, const image::ArithHeaderFacts& facts,
                                const store::LogWalkSource& source, store::LiveIdMap& table, bool partition_changed);

// Installs the image again with the dense gate and the vector image of the
// engine's current partition (a vector image of another partition or
// watermark is left out), then replays the placement-foreign ids below
// image_end into the live map for that partition and recounts what it
// holds. A failed duplicate of the image descriptor is the error.
io::IoStatus open_partitioned_part(store::ShardEngine& engine);

// The placement-aware heal of a writer open: when placement_heal_due (which
// it consumes) says the live map holds ids a vector image of this partition
// would hold, both images are built over the log once and adopted, so the
// next open replays none of them. A failed build is reported on standard
// error and the open goes on serving them from the live map; only a failed
// adoption of what was built is the error.
io::IoStatus partition_new_images(store::ShardEngine& engine);

// The partition step of shard_open_partitioned/3 with the normalised
// partition (n >= 1, index < n). A refusal is the error; the caller drops
// the engine.
io::IoStatus partition_step(store::ShardEngine& engine, uint64_t n, uint64_t index);

}  // namespace orvane_engine::opening
