// The engine library's grid lend entry pair, as this library holds it once the
// host has handed it over.
//
// lend(set, requests, n, budget, out_ptr, out_len, out_status) answers a
// lease (or null) that keeps the lent bytes valid until release(lease) gives
// it back, once. The cell is filled once and never replaced.
//
// Thread-safety: written once under a one-time initialiser, read without a
// lock afterwards; a reader that finds it empty takes its not-installed path.
#pragma once

#include <cstdint>

namespace moe_compute::kernels {

// One lend request: grid value id, run ordinal, four bytes of zero.
struct GridLendRequest {
  uint64_t value_id = 0;
  uint32_t run = 0;
  uint32_t zero = 0;
};
static_assert(sizeof(GridLendRequest) == 16);

using GridLendFn = void* (*)(uint64_t set, const GridLendRequest* requests, uint64_t n, uint64_t budget,
                             uint64_t* out_ptr, uint64_t* out_len, uint8_t* out_status);
using GridReleaseFn = void (*)(void* lease);

struct GridLendEntry {
  GridLendFn lend = nullptr;
  GridReleaseFn release = nullptr;
};

// Stores the pair when the cell is empty (of concurrent callers exactly one
// stores); answers whether this call stored it.
bool grid_lend_set(GridLendEntry entry);
// The stored pair, or null fields while the cell is empty.
GridLendEntry grid_lend_entry();

}  // namespace moe_compute::kernels
