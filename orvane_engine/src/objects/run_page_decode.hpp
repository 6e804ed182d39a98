// Gathering the cell lines of layout-2 runs by their locators: every page
// the valid requests cover is read in one batch (belt first, then the
// device), and each request's line bytes are copied out in order.
//
// Thread-safety: any thread, against a live engine (read_pages_batch's rules).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "orvane_engine/src/io/page_read.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::objects {

struct RunLinesRequest {
  uint64_t locator = 0;  // log offset of line 0
  uint32_t lines = 0;
  // The lines must end at or before it: the header's own offset for a header
  // met by a scan, the whole durable pages for one found by id.
  uint64_t limit = 0;
};

struct RunLinesSpan {
  bool present = false;
  uint64_t start = 0;  // in the output buffer
  uint64_t len = 0;    // 64 per line
};

// Per request, in order: where its lines sit in `out` (appended to it), or
// absent when the request is invalid (no lines, an end that overflows or
// passes its limit) or one of its pages was not returned. A read error fails
// the whole call; with `resident_only` a page that would come from the device
// fails it with "would_read_device".
// The same read, each request's lines handed to `visit(i, lines)` in request
// order while the pages are held, without a copy when they lie in one page
// (lines over several pages are gathered into a scratch first); an absent
// request gets an empty span whose data() is null. Nothing is visited when
// the call fails.
using RunLinesVisit = std::function<void(size_t, std::span<const uint8_t>)>;
io::IoResult<void> vector_run_page_visit(store::ShardEngine& engine, std::span<const RunLinesRequest> requests,
                                         const RunLinesVisit& visit, bool resident_only = false);

io::IoResult<std::vector<RunLinesSpan>> vector_run_page_decode(store::ShardEngine& engine,
                                                               std::span<const RunLinesRequest> requests,
                                                               std::vector<uint8_t>& out, bool resident_only = false);

}  // namespace orvane_engine::objects
