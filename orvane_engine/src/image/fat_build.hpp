// The fat image build: one or more shard logs projected into a fat image
// through 256-way rank partitions within a RAM budget.
//
// PASS 0 finds each log's covered prefix, the id range and the ids past the
// rank cap; the tombstones of each log are noted in a liveness judge that
// the caller supplies (the scan room's live-edge map, installed by the graph
// room); PASS 1 spills every live edge by source rank; PASS 2 merges each
// partition in rank order into the image (fat_writer). A sparse id space
// gets a rank table of the distinct ordinals instead of one slot per id.
//
// A failed build leaves neither its output nor any scratch file.
//
// Thread-safety: the build runs on its caller's thread and takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvane_engine/src/image/build_frame.hpp"

namespace orvane_engine::image {

// Judges one source log's containers live, from its own tombstones.
class FatSourceLiveness {
 public:
  virtual ~FatSourceLiveness() = default;
  virtual IoStatus note_tombstone(uint64_t id, uint32_t generation, uint64_t offset) = 0;
  virtual bool has_tombstones() const = 0;
  // The completion pass: every container below the covered end, in order.
  virtual void note_container(const uint8_t* c, uint64_t offset) = 0;
  virtual void complete() = 0;
  virtual bool edge_live(const uint8_t* c, uint64_t offset) const = 0;
  // A node container not superseded by a newer tombstone of its id.
  virtual bool node_live(const uint8_t* c, uint64_t offset) const = 0;
  virtual uint64_t ids() const = 0;
};

// The tombstone completion pass of a source whose first pass found the
// covered prefix: every container below it goes to the liveness, which then
// judges edges for the later passes. Nothing is read when the source has no
// tombstone; a log now shorter than the prefix was replaced during the build
// and is refused.
IoStatus coloc_source_open(FatSourceLiveness& live, const std::string& path, uint64_t prefix);

// What the build asks of the rooms above it.
class FatBuildServices {
 public:
  virtual ~FatBuildServices() = default;
  virtual std::unique_ptr<FatSourceLiveness> liveness(const std::string& source) = 0;
  // Admits `bytes` into the build's allowance for `item` until the build ends.
  virtual IoStatus admit(uint64_t bytes, const char* item) = 0;
  // The identity of an open source file, as the image's trailer rows carry it.
  virtual IoResult<uint64_t> file_identity(int fd) = 0;
  virtual uint64_t peak_bytes() const = 0;
  // Whether `path` is the log of a store (the build never replaces one).
  virtual bool is_store_log(const std::string& path) const {
    (void)path;
    return false;
  }
};

struct FatBuildArgs {
  std::vector<std::string> sources;
  std::string output;
  uint64_t budget = 0;  // 0: the environment's budget
  uint64_t window = 0;  // when set, the merge budget as given, below the floor (tests of the external paths)
  std::vector<uint64_t> shard_ids;  // empty, or one per source
  uint64_t tag_a = 0, tag_b = 0;
};

inline constexpr std::array<const char*, 12> kFatPhaseNames = {
    "pass0",      "tomb_finish", "sparse",      "pass1",        "pass2",       "finish",
    "pass2.read", "pass2.sort",  "pass2.emit",  "pass2.stream", "pass2.split", "pass2.write"};

// The build's sixteen figures: the twelve phase times (pass0, tomb_finish,
// sparse, pass1, pass2, finish, then pass2's read, sort, emit, stream, split
// and write), the shape of what was written, and how it was written.
struct FatBuildReport {
  uint64_t elapsed_us = 0, peak_bytes = 0;
  std::array<uint64_t, 12> phase_us{};
  uint64_t n = 0, edges = 0, duplicates = 0;
  uint64_t extent_start = 0;    // byte offset of the overflow extents
  uint64_t rel_first_page = 0;  // first page of the rel region
  uint64_t extent_pages = 0;    // pages the overflow extents span
  uint64_t rank_entries = 0;    // 0 for a dense image
  uint64_t merges = 0;          // partition merges, nested ones included
  uint64_t beyond = 0;          // PASS 0's ids past the rank cap; 0 for a sparse image
  uint64_t page_writes = 0;     // of the three writers
  bool output_direct = false, spills_direct = true;
};

// The budget a build merges in: 0 takes KORVEL_COLOC_RAM_BUDGET's, any other
// value is raised to the 64 MiB floor.
uint64_t fat_effective_budget(uint64_t budget);

IoResult<FatBuildReport> build_fatnode_ordered_from(const FatBuildArgs& args, FatBuildServices& services);

}  // namespace orvane_engine::image
