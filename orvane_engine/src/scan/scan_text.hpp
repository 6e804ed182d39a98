// The text scan: how many live text runs of a shard contain a byte string,
// ASCII letters compared without case, how many live text runs there are and
// how many text bytes they hold.
//
// A text container has kind 0x30; byte 1 is the count of its text bytes (at
// most 44 count), which start at byte 16; its id names the run it belongs to.
// A run is a maximal sequence of text containers of one id met in log order,
// dead slots left out; containers of other kinds between two pieces do not
// end it. The whole written log is walked once in order (for_each_log_chunk),
// the needle is tested as the text streams past with a carry of n - 1 bytes,
// and the finished runs are judged live in batches of 4,096 by locate_ids.
//
// Thread-safety: any thread; the walk runs on the calling thread.
#pragma once

#include <cstdint>
#include <span>

#include "orvane_engine/src/scan/scan_span.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::scan {

struct TextScanCounts {
  uint64_t matched = 0;  // live runs whose text holds the needle
  uint64_t runs = 0;     // live runs
  uint64_t bytes = 0;    // their text bytes
  bool operator==(const TextScanCounts&) const = default;
};

inline constexpr uint64_t kTextRunBatch = 4096;

// An empty needle or a log below one page answers zeros without reading.
// Errors: a grid store (grid_store_walker_refused, "scan_text_fast"), a walk
// error, a run whose liveness cannot be read, a walk that did not deliver
// the whole log in order.
io_conveyor::IoResult<TextScanCounts> scan_text(store::ShardEngine& engine, std::span<const uint8_t> needle);

}  // namespace orvane_engine::scan
