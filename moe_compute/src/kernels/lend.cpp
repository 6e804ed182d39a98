/*
 * Holds one process-wide pair of function pointers, filled by the first setter and read without a
 * lock.
 */
#include "moe_compute/src/kernels/lend.hpp"

#include <atomic>
#include <mutex>

namespace moe_compute::kernels {

namespace {
std::once_flag lend_once;
std::atomic<GridLendFn> lend_fn{nullptr};
std::atomic<GridReleaseFn> release_fn{nullptr};
}  // namespace

bool grid_lend_set(GridLendEntry entry) {
  bool stored = false;
  std::call_once(lend_once, [&] {
    // Stored before lend, so a reader that sees a non-null lend sees its release too.
    release_fn.store(entry.release, std::memory_order_release);
    lend_fn.store(entry.lend, std::memory_order_release);
    stored = true;
  });
  return stored;
}

GridLendEntry grid_lend_entry() {
  GridLendEntry e;
  e.lend = lend_fn.load(std::memory_order_acquire);
  e.release = release_fn.load(std::memory_order_acquire);
  return e;
}

}  // namespace moe_compute::kernels
