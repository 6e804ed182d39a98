// Reading grid run headers back from an engine's log: the placement rule
// (a header past slot 0 only under a chunk carrying it), the line span of a
// header, and the header of one run id.
#pragma once

#include <cstdint>

#include "io_conveyor/src/ring.hpp"
#include "orvane_engine/src/grid/run_format.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::grid {

using io_conveyor::IoError;
using io_conveyor::IoResult;
using io_conveyor::IoStatus;

IoResult<Header> grid_header_placement_check(store::ShardEngine& engine, uint64_t locator);

struct LineSpan {
  uint64_t start = 0, end = 0;            // bytes
  uint64_t first_page = 0, end_page = 0;  // pages
  uint64_t lines = 0;                     // the run's line count
};
// The span of lines [first, first + count) of the header at `at`. `bound` is
// the log end the run's data must not pass.
IoResult<LineSpan> grid_header_read(const Header& h, uint64_t at, uint64_t first, uint64_t count, uint64_t bound);

struct RunLookup {
  enum State : uint8_t { kFound, kAbsent, kDeleted };
  State state = kAbsent;
  uint64_t locator = 0;
  Header header{};
};
IoResult<RunLookup> grid_header_of(store::ShardEngine& engine, uint64_t run_id);

}  // namespace orvane_engine::grid
