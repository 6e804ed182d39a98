// The logical view of one grid run's data lines: row-major rows of whole
// elements, without each row's zero tail, K-blocked lines put back in row
// order, and bf16e4 frames decoded to bf16. Pure; reads no store.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::grid {

base::Result<std::vector<uint8_t>> grid_logical(uint8_t dtype, uint8_t layout, uint64_t rows, uint64_t cols,
                                                std::span<const uint8_t> data);

}  // namespace orvane_engine::grid
