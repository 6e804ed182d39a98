// The colocated pack: one shard log's live edges as node groups (a node
// container followed by its edges, or by blocks of eight destinations when
// EDGE8B is on) in ascending rank, then a node index (dense, one slot number
// per rank; or sparse {rank, slot} pairs when the ranks are few among many).
//
// The build spills edges by rank into 256 partitions (build_frame), merges
// each in memory or re-splits it (a single node too large for the budget
// goes through the super-hub runs), keeps the newest copy of a repeated
// (dst, rel) and writes the final header last, so a pack whose byte 0 lacks the
// complete bit was never finished. A failed build leaves no file.
//
// Thread-safety: one build runs on its caller's thread; pack_build_lock
// serialises the builds of a process, which share output and scratch names
// per log.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "orvane_engine/src/image/build_frame.hpp"
#include "orvane_engine/src/image/fat_build.hpp"

namespace orvane_engine::image {

struct PackFigures {
  uint64_t nodes = 0, edges = 0, merged = 0, index_at = 0, ranks = 0, input_edge_pages = 0, pack_pages = 0;
  uint64_t duplicates = 0;
  bool edge8b = false, sparse = false;
};

// KORVEL_EDGE8B at each call: on when unset, off for "0" or an empty value.
bool pack_edge8b();

// Packs the log at `log_path` (id stride `stride`, 0 taken as 1) into
// `output`, judging edges live by `live` (filled by the build's passes).
// `window`, when set, is the merge budget as given, below the 64 MiB floor
// (tests of the external paths); 0 takes KORVEL_COLOC_RAM_BUDGET's.
IoResult<PackFigures> pack_build(const std::string& log_path, const std::string& output, uint64_t stride,
                                 FatSourceLiveness& live, uint64_t window = 0);

std::mutex& pack_build_lock();

// A pack of fewer pages than the log's edge pages counts as a compaction:
// the records it wrote, its pages before and after, its time and the pages
// it saved. Other packs count nothing.
void pack_note_saving(const PackFigures& f);

}  // namespace orvane_engine::image
