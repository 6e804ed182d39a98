// The step's weight inputs as the kernels see them: byte slices borrowed from
// the caller's binaries, the runs of a tensor stored in several pieces, and
// the small-tensor readers that widen a weight to f32.
//
// Views borrow everything they point to for one step call.
#pragma once

#include <cstdint>
#include <span>

namespace moe_compute {

// One run of a tensor: its bytes, the row index of its first row within the
// tensor, and its row count.
struct RunEntry {
  std::span<const uint8_t> bytes;
  uint64_t first_row = 0;
  uint64_t rows = 0;
};

}  // namespace moe_compute
