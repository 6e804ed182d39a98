// Grid put: the checks of a call and of each value, the customs sources'
// lengths, one call of the run writer for every value that passed, and one
// outcome per value.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::grid {

struct GridPutValue {
  uint64_t id = 0;
  uint8_t subtype = 0;
  uint8_t dtype = 0;
  uint32_t rows = 0;
  uint32_t row_bytes = 0;
  std::array<uint32_t, 8> payload{};
  bool presence = false;
  bool customs = false;
  std::span<const uint8_t> bytes;  // a binary source
  std::string path;                // a customs source
  uint64_t offset = 0, length = 0;
};

struct GridPutOutcome {
  enum Kind : uint8_t { kWritten, kPresent, kRefused, kCouldNotReadSource, kCouldNotWrite };
  Kind kind = kRefused;
  std::vector<uint64_t> run_ids;
  std::string text;
  int32_t os_error = -1;
};

base::Result<std::vector<GridPutOutcome>> grid_put(std::span<store::ShardEngine* const> engines,
                                                   std::span<const GridPutValue> values);

}  // namespace orvane_engine::grid
