// Fetch plans of an image-backed shard and the reads of their pages.
//
// fetch_plan_fill decides, for every requested id, where its newest
// container may lie (a slot of the dense image, a slot of the vector region,
// a log offset, or an image slot with the log container as the alternative)
// and collects the distinct pages to read. The plan is a snapshot taken
// after a catch-up of the live index; a reader that finds a page changed
// since planning handles it (the planner re-reads stale pages).
//
// read_planned_pages reads image pages named the way a plan names them
// (bit 62: the vector-region file) through read_pages_batch.
// fetch_plan_read reads every page of one or more plans in one device pass:
// belt first, then one leased "scan" ring in chunks of 16,384 pages, with a
// bounded spatial read-ahead, admitting what it read to the belt.
//
// Thread-safety: any thread; a plan and its page maps belong to the caller.
// The plan's DataFiles reference keeps its image descriptors open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/io/data_files.hpp"
#include "orvane_engine/src/store/resolve.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

struct PlanEntry {
  enum Source : uint8_t { kImageOnly = 0, kLogOnly = 1, kBoth = 2 };
  uint64_t position = 0;      // index of the id in the caller's list
  uint64_t image_offset = 0;  // 64 + 64 s (bit 62: vector region), 0 when none
  uint64_t log_offset = 0;    // 0 when none
  uint8_t dead = 0;           // the live record is a tombstone
  uint8_t source = kImageOnly;
  uint32_t generation = 0;    // of the live (or plane) record; 0 for kImageOnly
  bool operator==(const PlanEntry&) const = default;
};

struct FetchPlan {
  std::vector<PlanEntry> entries;    // ascending by position, one per placed position
  std::vector<uint64_t> image_pages;  // distinct, ascending; bit 62 kept
  std::vector<uint64_t> log_pages;    // distinct, ascending
  io::DataFilesRef data_files;            // none when the shard had no image
  std::optional<store::ImageHandle> image;   // what the slots were judged against
};

// The plan of `ids`, or the error of a plane lookup (no plan then).
io::IoResult<FetchPlan> fetch_plan_fill(store::ShardEngine& engine, std::span<const uint64_t> ids);

// The image slot of `id` under the engine's partition, by the same rules
// the plan uses; none without an image or outside its slots.
std::optional<store::ImageSlot> plan_image_slot(const store::ShardEngine& engine, const store::ImageHandle& image, uint64_t id);

// Moves every entry of `source` into `target`, a key already present taking
// the new page.
void page_map_extend(io::PageMap& target, io::PageMap&& source);

// The pages of `read_list` (plain: the dense image, bit 62: the vector
// region) from the plan's data files; `readahead` pages are only admitted.
// Vector pages of a data-file set without a vector region are left out.
io::IoResult<io::PageMap> read_planned_pages(store::ShardEngine& engine, const io::DataFiles& files,
                                             std::span<const uint64_t> read_list, uint64_t batch,
                                             std::span<const uint64_t> readahead);

struct PagePair {
  io::PageMap image;
  io::PageMap log;
};

struct PlanRef {
  store::ShardEngine* engine;
  const FetchPlan* plan;
};

// Error texts of fetch_plan_read.
inline constexpr const char* kWouldReadDevice = "would_read_device";

// The belt key of a plan's image pages: the shard's own belt key (kind 1),
// the key every reader of the shard's image pages and every adoption uses;
// u64 max for a plan without data files.
uint64_t plan_image_belt_key(const store::ShardEngine& engine, const FetchPlan& plan);

// One PagePair per plan, in plan order, or the first error: "would_read_device"
// in belt-only mode with a page not resident; the ring pool's refusal when
// `wait_for_ring` and every ring stays lent past KORVEL_RING_WAIT_MS; "short
// read at page {}: fewer than 4096 bytes came back"; an OS error.
io::IoResult<std::vector<PagePair>> fetch_plan_read(std::span<const PlanRef> plans, uint64_t batch,
                                                   bool wait_for_ring, bool belt_only);

// Miss records of one device chunk: 16,384 pages fill the 64 MiB ring buffer.
inline constexpr uint64_t kPlanReadChunk = 16384;

}  // namespace orvane_engine::read
