// Routing grid requests to their runs: one header task per request on the
// worker pool finds run k of value v on engine grid_run_engine(v, k, n). The
// read, the fold and the read-ahead share it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_engine/src/grid/header_read.hpp"

namespace orvane_engine::grid {

struct GridRequest {
  uint64_t value = 0;
  uint32_t k = 0;
};

struct HeaderSlot {
  enum State : uint8_t { kNotRun, kFound, kAbsent, kDeleted, kError };
  State state = kNotRun;
  uint64_t engine = 0;   // index in the engine list
  uint64_t locator = 0;  // of the header
  Header header{};
  IoError error;
};

// REQUIRES: engines not empty.
std::vector<HeaderSlot> grid_route_runs(std::span<store::ShardEngine* const> engines,
                                        std::span<const GridRequest> requests);

// The run's line count from its header's cell count.
inline uint64_t header_lines(const Header& h) {
  const uint64_t cells = load_u64(h.data() + 16);
  return cells / 8 + (cells % 8 != 0);
}

// The errno of an OS error, else -1.
inline int64_t os_errno(const IoError& e) { return e.kind == IoError::Kind::kOs ? e.os_error : -1; }

// The first engine that is not a grid store, refused as `op` names it; an
// empty list is refused too.
IoStatus grid_engines_check(std::span<store::ShardEngine* const> engines, const char* op);

}  // namespace orvane_engine::grid
