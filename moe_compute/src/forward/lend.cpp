/*
 * Flattens the items' runs into one request array, makes a single lend call, and reads the answers
 * back in the same order to build one grid per item. Grids are gathered locally and reach the
 * session state together with their lease only after the last run has passed its check.
 */
#include "moe_compute/src/forward/lend.hpp"

#include <new>

#include "moe_compute/src/forward/row_jobs.hpp"
#include "moe_compute/src/forward/session.hpp"

namespace moe_compute::forward {

base::Result<std::pair<uint64_t, uint64_t>> lend_session_runs(LendState& state, kernels::GridLendEntry pair, uint64_t set,
                                                              const std::vector<LendItem>& items, uint64_t budget) {
  if (set == 0) return base::error("grid_lend: a null engine set");
  uint64_t n = 0;
  for (const LendItem& it : items) {
    if (it.runs == 0) return base::error("grid_lend: " + it.name + " asked with K = 0 runs");
    n += it.runs;  // each K < 2^32: the sum of any list that fits memory stays below 2^64
  }
  // The request and answer arrays take 33 bytes a run: a total that cannot
  // be held is refused before the engine is asked anything.
  std::vector<kernels::GridLendRequest> requests;
  std::vector<uint64_t> ptrs, lens;
  std::vector<uint8_t> states;
  try {
    // An impossible total is thrown as bad_alloc so that it ends in the same refusal as a failed
    // allocation.
    if (n > UINT64_MAX / 33) throw std::bad_alloc();
    requests.reserve(n);
    ptrs.assign(n, 0);
    lens.assign(n, 0);
    states.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return base::error("grid_lend: " + n2s(n) + " runs cannot be asked at once (the request arrays do not fit)");
  }
  for (const LendItem& it : items) {
    // Items with 2 and 3 runs fill slots 0 to 1 and 2 to 4; the running index o below relies on
    // this order.
    for (uint32_t j = 0; j < it.runs; ++j) requests.push_back(kernels::GridLendRequest{it.value, j, 0});
  }
  void* lease = pair.lend(set, requests.data(), n, budget, ptrs.data(), lens.data(), states.data());
  if (lease == nullptr) {
    return base::error(
        "grid_lend: the engine refused the call (a closed engine, not a grid store, or a panic caught in the engine "
        "NIF)");
  }
  std::vector<kernels::LentGrid> grids;
  uint64_t bytes = 0, o = 0;
  for (const LendItem& it : items) {
    kernels::LentGrid g{it.name, {}, it.rows, it.row_bytes, it.stride, it.form};
    for (uint32_t j = 0; j < it.runs; ++j, ++o) {
      // A run counts as lent only with state 255 and a non-null pointer. One failure gives back
      // the whole lease, including runs already accepted, and the local grids are dropped.
      if (states[o] != 255 || ptrs[o] == 0) {
        pair.release(lease);
        return base::error("grid_lend: " + it.name + " run " + n2s(j) + " (value " + n2s(it.value) +
                           ") answered state " + n2s(states[o]) + " (not lent)");
      }
      g.runs.emplace_back(reinterpret_cast<const uint8_t*>(ptrs[o]), lens[o]);
      bytes += lens[o];
    }
    grids.push_back(std::move(g));
  }
  // The lease is stored with its release function because the grids hold bare pointers into the
  // memory it covers.
  state.leases.emplace_back(pair.release, lease);
  for (kernels::LentGrid& g : grids) state.grids.push_back(std::move(g));
  return std::pair<uint64_t, uint64_t>{items.size(), bytes};
}

}  // namespace moe_compute::forward
