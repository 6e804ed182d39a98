/*
 * Keeps a per-thread pointer to the engine list of the innermost live FetchGridEngines and uses it
 * to turn value ids into belt read-ahead requests. The first construction also registers
 * on_unplaced as the hook, through which ids arrive at grid_header_of_resolved. From there
 * arm_value walks each id run by run over the installed list.
 */
#include "orvane_engine/src/grid/fetch_engines.hpp"

#include <utility>

#include "orvane_engine/src/grid/header_read.hpp"
#include "orvane_engine/src/motor/belt_motor.hpp"
#include "orvane_engine/src/read/fetch_readahead.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::grid {

namespace {

thread_local const std::vector<store::ShardEngine*>* current = nullptr;

// A value has at most this many runs: run ordinals are u32.
constexpr uint64_t kMaxRuns = UINT32_MAX;

// Arms the runs of one value; stops at the first run no engine holds.
void arm_value(std::span<store::ShardEngine* const> engines, uint64_t v, uint8_t mode) {
  const uint64_t n = engines.size();
  for (uint64_t k = 0; k < kMaxRuns; ++k) {
    store::ShardEngine& e = *engines[grid_run_engine(v, k, n)];
    IoResult<RunLookup> found = grid_header_of(e, grid_run_id(v, k));
    if (!found.ok() || found.value().state != RunLookup::kFound) return;
    const Header& h = found.value().header;
    const uint64_t cells = load_u64(h.data() + 16);
    // Rounds up to 64-byte lines of 8 cells: 17 cells give 2 + 1 = 3 lines.
    const uint64_t lines = cells / 8 + (cells % 8 != 0);
    IoResult<LineSpan> span =
        grid_header_read(h, found.value().locator, 0, lines, e.durable_end.load(std::memory_order_acquire));
    // A run with a failed or empty span is skipped and the walk goes on, whereas a failed lookup
    // above ends it.
    if (!span.ok() || span.value().end_page == span.value().first_page) continue;
    const LineSpan& s = span.value();
    (void)motor::belt_readahead_arm(e.pages(), s.first_page, (s.end_page - s.first_page) / kGridPage, 0, mode);
  }
}

void on_unplaced(std::span<const uint64_t> ids, uint8_t cls) noexcept { grid_header_of_resolved(ids, cls); }

}  // namespace

std::span<store::ShardEngine* const> fetch_grid_engines() noexcept {
  if (current == nullptr) return {};
  return {current->data(), current->size()};
}

FetchGridEngines::FetchGridEngines(std::vector<store::ShardEngine*> engines) noexcept
    : engines_(std::move(engines)), previous_(current) {
  install_grid_fetch_readahead_once();
  current = &engines_;
}

// Putting the previous pointer back lets installs nest, so objects must end in reverse order of
// construction.
FetchGridEngines::~FetchGridEngines() { current = previous_; }

void grid_header_of_resolved(std::span<const uint64_t> ids, uint8_t mode) noexcept {
  const std::span<store::ShardEngine* const> engines = fetch_grid_engines();
  if (engines.empty() || ids.empty()) return;
  for (const uint64_t v : ids) {
    // The catch sits inside the loop, so an id that throws costs only its own read-ahead.
    try {
      arm_value(engines, v, mode);
    } catch (...) {
    }
  }
}

void install_grid_fetch_readahead_once() noexcept {
  static const bool installed = (read::set_unplaced_readahead_hook(&on_unplaced), true);
  (void)installed;
}

}  // namespace orvane_engine::grid
