// The grid read: which runs of a request list exist, charged against a byte
// budget in request order, and the lent memory each admitted run is read
// into. Lent memory is counted: it stays readable while any holder of the
// result (a NIF resource, a lend lease) keeps it, whatever happens to the
// engines.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane_engine/src/grid/header_read.hpp"
#include "orvane_engine/src/grid/route.hpp"
#include "orvane_engine/src/grid/run_memory.hpp"

namespace orvane_engine::grid {

struct GridRange {
  uint64_t first = 0;
  uint64_t count = 0;
};

enum GridRunState : uint8_t {
  kRunAbsent = 0,
  kRunDeleted = 2,
  kRunCouldNotRead = 3,
  kRunTooLarge = 5,
  kRunNotAGridRun = 8,
  kRunOverBudget = 9,
  kRunRangeOutside = 10,
  kRunNotAColumn = 11,
  kRunLent = 255,
};

struct GridRunOutcome {
  uint8_t state = kRunAbsent;
  int64_t detail = 0;  // u64 details kept in two's complement; errno or -1 for code 3
  Header header{};
  // locator, cells, dtype word, lines per row, total rows, first row, rows in run, runs of the value
  std::array<uint64_t, 8> geometry{};
  uint64_t engine = 0;
  uint64_t first_line = 0;
  uint64_t header_locator = 0;
  uint64_t offset = 0;  // of the first lent byte inside the memory
  uint64_t lines = 0;   // lent lines
};

struct GridReadResult {
  std::vector<GridRunOutcome> outcomes;
  std::vector<std::shared_ptr<RunMemory>> memory;  // one per request, set for lent ones
  uint64_t lent_lines = 0;
};

// engines: one grid store in routing order; ranges: empty or one per request.
IoResult<GridReadResult> grid_read(std::span<store::ShardEngine* const> engines, std::span<const GridRequest> requests,
                                   std::span<const GridRange> ranges, uint64_t budget);

struct LentSpan {
  const uint8_t* address = nullptr;
  uint64_t length = 0;
};
// The state of a header slot that found no run: absent, deleted,
// not_a_grid_run for invalid data, else could_not_read with the errno or -1.
void header_slot_failure(const HeaderSlot& s, uint8_t& code, int64_t& detail);

// The bytes of lent request i; a lent run of no lines answers address 1.
LentSpan grid_lent_run(const GridReadResult& result, size_t i);

}  // namespace orvane_engine::grid
