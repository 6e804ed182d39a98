// The grid read-ahead: finds each requested run's header as the grid read
// does and hands the run's page span to the belt motor of the device that
// holds the engine's log, so that a later read or lend finds the pages
// resident (in one slab when they land together). Nothing is lent or waited
// for.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_engine/src/grid/grid_read.hpp"

namespace orvane_engine::grid {

enum ReadAheadCode : uint8_t {
  kAheadAbsent = 0,
  kAheadQueued = 1,
  kAheadDeleted = 2,  // or a failed header lookup
  kAheadBadHeader = 8,
  kAheadRangeOutside = 10,
};

struct ReadAheadOutcome {
  uint8_t code = kAheadAbsent;
  uint64_t detail = 0;
};

struct ReadAheadAnswer {
  // Pages of armed spans under the arm's answer: queued, already resident,
  // refused; then the header pages queued on their own.
  std::array<uint64_t, 4> pages{};
  std::vector<ReadAheadOutcome> outcomes;
};

IoResult<ReadAheadAnswer> grid_read_ahead(std::span<store::ShardEngine* const> engines,
                                          std::span<const GridRequest> requests, std::span<const GridRange> ranges);

}  // namespace orvane_engine::grid
