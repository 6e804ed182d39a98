// A session's borrowing of grid runs out of the engine's memory: one lend
// call through the engine's lend entry pair, all of its runs lent or none
// kept, and the records the later steps read as lent grids.
//
// REQUIRES: the session's lend lock held (the lend state passed by
// reference).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/kernels/grid.hpp"
#include "moe_compute/src/kernels/lend.hpp"

namespace moe_compute::forward {

struct LendState;

struct LendItem {
  std::string name;
  uint64_t value = 0;
  uint32_t runs = 0;
  uint64_t rows = 0, row_bytes = 0, stride = 0;
  kernels::ElemForm form = kernels::ElemForm::Bf16;
  // The decoder's refusal of this item (its form or its K), answered once
  // the session's order is checked.
  std::string refusal;
};

inline constexpr const char* kGridLendNotInstalled =
    "grid_lend_not_installed: Models' boot installs the engine's C lend (install_grid_lend/3 from "
    "ZidezevUdor.ZivudadOvezuv.grid_lend_entry/0)";

// (grids added, bytes added), or the refusal; a refusal leaves the state
// as it was and holds no lease.
base::Result<std::pair<uint64_t, uint64_t>> lend_session_runs(LendState& state, kernels::GridLendEntry pair, uint64_t set,
                                                              const std::vector<LendItem>& items, uint64_t budget);

}  // namespace moe_compute::forward
