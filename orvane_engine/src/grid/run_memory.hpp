// Lent run memory: the data lines of one grid run as one page-aligned span.
//
// When the belt already holds the whole page span in one of its slabs, the
// slab itself is lent (no read, no copy) and its pages count as used on the
// belt; otherwise a lent buffer is taken from the pool and the pages are read
// into it. Either way the memory is counted: it stays readable while any
// holder keeps its reference, whatever happens to the engine or the belt.
#pragma once

#include <cstdint>
#include <memory>

#include "orvane_engine/src/belt/page_ref.hpp"
#include "orvane_engine/src/grid/header_read.hpp"

namespace orvane_engine::belt {
class Belt;
}

namespace orvane_engine::grid {

// One reference on a belt slab or on a lent-buffer record of whole pages.
class RunMemory {
 public:
  explicit RunMemory(belt::RunMemory* adopted) noexcept : run_(adopted) {}
  ~RunMemory() {
    if (run_ != nullptr) run_->release();
  }
  RunMemory(const RunMemory&) = delete;
  RunMemory& operator=(const RunMemory&) = delete;
  const uint8_t* data() const { return run_->page_count() == 0 ? nullptr : run_->page_data(0); }
  uint64_t bytes() const { return run_->byte_size(); }
  uint64_t first_page() const { return run_->first_page(); }
  // Whether the memory is a belt slab (lent without a read).
  bool from_belt() const noexcept { return from_belt_; }
  void set_from_belt() noexcept { from_belt_ = true; }

 private:
  belt::RunMemory* run_;
  bool from_belt_ = false;
};

struct RunFill {
  std::shared_ptr<RunMemory> memory;
  uint64_t offset = 0;  // of the first requested byte inside the memory
};

// Lines [first, first + count) of the run whose header sits at `locator`.
// no_belt skips the slab probe.
IoResult<RunFill> grid_run_memory_fill(store::ShardEngine& engine, uint64_t locator, const Header& header,
                                       uint64_t first, uint64_t count, bool no_belt);

// The belt slab of the engine's log holding every page of [first, end), with
// one reference taken, or null.
belt::RunMemory* grid_slab_holding(belt::Belt& belt, uint64_t file_key, uint64_t first, uint64_t end);

// Marks the slab pages of [first, end) as used on the belt, once per page:
// the first lent use of a page counts as the belt hit it is.
void slab_mark_used(belt::Belt& belt, belt::RunMemory& slab, uint64_t first, uint64_t end);

}  // namespace orvane_engine::grid
