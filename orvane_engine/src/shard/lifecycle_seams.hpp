// The places where the open, the close and the janitor hand over to parts of
// the store that are not here yet: housekeeping beside the log, the arith
// image, the rebuild, the fat view, the colocated image, the runway, the
// write ring and the fetch arms. Each function is the one the lifecycle
// calls, with the answer it relies on; until its part arrives it does the
// least that keeps a shard correct.
//
// Thread-safety: as each function's part defines it; the open calls them
// before the engine is shared, the close with the engine closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/shard/janitor.hpp"

namespace orvane_engine::shard {

struct ShardEngine;

// --- Open, before the image header is read -----------------------------------

// Removes scratch files of dead writers beside the log; never fails.
// Placeholder: removes nothing.
void stale_scratch_sweep(const std::string& path);

// Installs or removes a waiting "{}.parith"; never fails. Placeholder:
// touches nothing.
void parith_install(const std::string& path);

// Checks the ID-run plane against its manifest; its error fails the open.
// Placeholder: no plane is known, so nothing is torn.
io::IoStatus plane_torn_check(const std::string& path);

// --- The image open -----------------------------------------------------------

// What the open keeps of a valid "{}.arith" header.
struct ArithHeaderFacts {
  bool slots_prove_one_shard = false;
  uint64_t proven_shard = 0;
  uint64_t slot_count = 0;
  uint64_t watermark = 0;
  uint64_t n_shards = 1;
  uint64_t shard_index = 0;
  uint64_t max_id = 0;
  int image_fd = -1;
  uint8_t byte0 = 0;  // header byte 0 (flag bits 1, 2, 3)
  uint8_t byte1 = 0;  // header byte 1 (flag bits 0, 1)
};

// The header of "{}.arith" when it is a valid image; nullopt selects the
// image-less open. Placeholder: nullopt (no image is read yet, so every
// store is rebuilt from its log).
std::optional<ArithHeaderFacts> arith_header_check(const std::string& path);

// Everything of the open from the partition of an image-backed store to its
// answer: image flags, heal check, attach, plane, tail replay with
// append_cursor = durable_end = the log end, counts, respill recovery,
// refresh, fat view and partition images. Placeholder: refuses (it is never
// reached while arith_header_check answers nullopt).
io::IoStatus shard_open_image(ShardEngine& engine, const ArithHeaderFacts& header,
                              std::optional<std::pair<uint64_t, uint64_t>> partition);

// --- The image-less open --------------------------------------------------------

struct RebuildCounts {
  uint64_t containers = 0;       // non-zero containers scanned
  uint64_t node_containers = 0;  // family 1
  uint64_t edge_containers = 0;  // family 2
  uint64_t tombstones = 0;       // family 0 with bit 0 set
  uint64_t log_end = 0;          // where the written data ends
  uint64_t file_size = 0;        // the log's size at the start of the scan
  uint64_t max_live_id = 0;
};

// Where the written data of the log ends, found by reading it from offset 0
// up to its size rounded down to a page: at the first all-zero container, or
// (a grid store, whose runs may hold zero containers) after the last page
// that holds anything. Counts the non-zero containers it passes and adds 1
// to log_walks. Read errors are the answer.
io::IoResult<RebuildCounts> log_end_walk(ShardEngine& engine);

// Rebuilds the store's locate state from its log and sets append_cursor =
// durable_end = the log end. Placeholder: the log end from log_end_walk and
// no index (the live index and the image build come with their parts).
io::IoResult<RebuildCounts> scan_rebuild(ShardEngine& engine);

// Checks the fat view the shard built from its own log; errors are dropped
// by the open. Placeholder: nothing to check.
io::IoStatus fat_view_at_open(ShardEngine& engine);

// --- After the open ------------------------------------------------------------------

// Attaches the colocated image covering the log up to `durable_end`; errors
// are dropped. Placeholder: attaches nothing.
io::IoStatus coloc_attach(ShardEngine& engine, uint64_t durable_end);

// Arms the log runway: true when one is armed. Placeholder: false (no
// runway is armed). A runway writer must hold only shared records (the
// engine's RunwayCell entry, the append cursor cell, its own descriptor).
io::IoResult<bool> arm_log_runway(ShardEngine& engine);

// --- Close and drop -----------------------------------------------------------------

// Makes every acknowledged append durable. Placeholder: nothing is
// written outside a finished append yet, so there is nothing to flush.
io::IoStatus shard_flush_body(ShardEngine& engine);

// Tears down an idle write ring. Placeholder: there is no write ring yet.
void write_ring_release_idle(ShardEngine& engine);

// Stops the engine's fetch arms and joins their thread; the early signal
// only sets their stop flag and wakes them. Placeholders: no arms yet.
void fetch_arms_stop(ShardEngine& engine);
void fetch_arms_signal_stop(ShardEngine& engine);

// --- The janitor ----------------------------------------------------------------------

// One cycle of the janitor's work while it is not paused. Placeholder: no
// work yet.
void janitor_cycle(ShardEngine& engine, const JanitorPacing& pacing);

}  // namespace orvane_engine::shard
