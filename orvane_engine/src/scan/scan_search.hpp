// The search scan: for one 64-bit needle, how many live containers carry it
// in their id word (bytes 8 to 15) and how many containers were counted.
//
// Id-keyed containers (family 0x1; family 0x4 but kind 0x48; family 0xE with
// bit 7 of byte 1 set and (byte 1 & 0x7C) != 0x08) exist in several versions
// and only the current one counts: the SEARCH-LIVE live scan counts them once,
// at their live location. Every other container is counted where it lies in
// the log by the raw pass over the whole log pages below the durable end,
// skipping relocated slots; family-0 containers (empty slots, tombstones)
// are counted there but never match. The two passes never overlap.
//
// Thread-safety: any thread; the work runs on the worker pool.
#pragma once

#include <cstdint>
#include <utility>

#include "orvane_engine/src/store/live_index.hpp"
#include "orvane_engine/src/scan/scan_live.hpp"

namespace orvane_engine::scan {

struct SearchTotals {
  uint64_t matches = 0;
  uint64_t counted = 0;
  bool operator==(const SearchTotals&) const = default;
};

inline bool is_id_keyed(const uint8_t* c) {
  switch (c[0] >> 4) {
    case 0x1: return true;
    case 0x4: return c[0] != 0x48;
    case 0xE: return (c[1] & 0x80) != 0 && (c[1] & 0x7C) != 0x08;
    default: return false;
  }
}

// The live scan and then the raw pass, each in at most `tasks` parallel
// pieces (0 counts as 1).
io_conveyor::IoResult<SearchTotals> scan_search(store::ShardEngine& engine, uint64_t needle, uint64_t tasks);

// Whether a store's search takes scan_search: it holds a dense image with
// at least one slot, and its image is not one a single version per id could
// be read from alone.
bool search_image_path(store::ShardEngine& engine);

// The search of a store without an image: every container of the whole log
// pages below the durable end, except the relocated slots, compared and
// counted, in `threads` scoped threads of equal page ranges.
io_conveyor::IoResult<SearchTotals> search_log_threads(store::ShardEngine& engine, uint64_t needle, uint64_t threads);

// search_range_count: one range [start, end) of the log, every container not
// hidden by the relocation mask counted, those with the needle as id matched.
io_conveyor::IoResult<SearchTotals> search_range_count(store::ShardEngine& engine, const store::LiveSnapshot& mask, uint64_t start, uint64_t end,
                                          uint64_t needle);

}  // namespace orvane_engine::scan
