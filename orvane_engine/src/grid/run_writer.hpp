// The grid run writer: grid values cut into runs of whole rows, spread over
// the engines of a grid store and written in waves through crossings. A
// wave gives each engine one region (a header page, then the data of its
// runs); data and headers are written before the commit, so a run is found
// only once all of it is on disk.
//
// Several runs of one engine in one wave share a header page: a chunk at
// slot 0 carries their headers in slots 1.., so the placement check and the
// log walks find every one of them. A wave is cut before a group would get
// more runs than a header page carries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "io_conveyor/src/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::grid {

// Reads [offset, offset + length) of a value's bytes into `dest`.
using SourceRead = std::function<io_conveyor::IoStatus(uint64_t offset, uint8_t* dest, uint64_t length)>;

struct GridWriteValue {
  uint64_t id = 0;
  uint8_t subtype = 0;
  uint8_t dtype = 0;
  uint32_t rows = 0;
  uint32_t row_bytes = 0;
  std::array<uint32_t, 8> payload{};
  bool presence = false;
  std::span<const uint8_t> bytes;  // a binary source
  SourceRead reader;               // set for any other source
};

struct RunPlace {
  uint64_t engine = 0;
  uint64_t run_id = 0;
  uint64_t locator = 0;
};

struct GridWriteResult {
  enum Kind : uint8_t { kWritten, kPresent, kFailed };
  Kind kind = kFailed;
  std::vector<RunPlace> runs;
  uint64_t run_count = 0;
  std::string text;  // kFailed
  int os_error = -1; // kFailed: the OS number of a plain OS failure
};

std::vector<GridWriteResult> grid_run_write(std::span<store::ShardEngine* const> engines,
                                            std::span<const GridWriteValue> values);

// Rows per run and run count of a value over n engines (the split rule).
struct GridSplit {
  uint64_t stripe = 0;
  uint64_t rows_per_run = 0;
  uint64_t runs = 0;
};
GridSplit grid_split(uint64_t rows, uint64_t row_bytes, uint64_t n);

}  // namespace orvane_engine::grid
