/*
 * Looks up the headers of many requests in parallel and checks that a list of engines can serve
 * them. Callers run the engine check first, because routing needs at least one engine to choose
 * from, and then read one slot per request in request order.
 */
#include "orvane_engine/src/grid/route.hpp"

#include <string>

#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::grid {

std::vector<HeaderSlot> grid_route_runs(std::span<store::ShardEngine* const> engines,
                                        std::span<const GridRequest> requests) {
  std::vector<HeaderSlot> slots(requests.size());
  const uint64_t n = engines.size();
  runtime::Tasks tasks;
  tasks.reserve(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    // Each task touches only its own slot, and the vector is sized beforehand, so the references
    // stay valid without a lock. The index is captured by value because the loop moves on.
    tasks.emplace_back([&, i] {
      HeaderSlot& s = slots[i];
      s.engine = grid_run_engine(requests[i].value, requests[i].k, n);
      IoResult<RunLookup> found = grid_header_of(*engines[s.engine], grid_run_id(requests[i].value, requests[i].k));
      if (!found.ok()) {
        s.error = found.error();
        s.state = HeaderSlot::kError;
        return;
      }
      const RunLookup& r = found.value();
      if (r.state != RunLookup::kFound) {
        s.state = r.state == RunLookup::kDeleted ? HeaderSlot::kDeleted : HeaderSlot::kAbsent;
        return;
      }
      s.locator = r.locator;
      s.header = r.header;
      // A slot still at kNotRun after the join shows that its task never finished; callers panic
      // on it.
      s.state = HeaderSlot::kFound;
    });
  }
  runtime::run_scoped_or_inline(std::move(tasks), 0, 0);
  return slots;
}

IoStatus grid_engines_check(std::span<store::ShardEngine* const> engines, const char* op) {
  using Kind = IoError::Kind;
  if (engines.empty()) return IoError::msg(std::string(op) + ": no engine", Kind::kInvalidInput);
  for (store::ShardEngine* e : engines) {
    if (!e->holds_grid_runs) {
      return IoError::msg(std::string(op) + ": " + e->path + " is not a grid store (open it with open_grid)",
                          Kind::kInvalidInput);
    }
  }
  return {};
}

}  // namespace orvane_engine::grid
