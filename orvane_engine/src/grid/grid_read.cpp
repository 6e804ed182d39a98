/*
 * Turns a list of run requests into memory holding their lines, with one outcome per request in
 * request order. A call makes three passes: routing finds the headers, a sequential loop checks
 * ranges and charges the byte budget, and pool tasks read the admitted runs. A request refused
 * along the way keeps its state and a null memory entry while the others go on. The bytes are then
 * fetched per index, which is valid only for requests that ended as lent.
 */
#include "orvane_engine/src/grid/grid_read.hpp"

#include <optional>
#include <string>

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::grid {

namespace {

// Clamps instead of wrapping: 2^58 lines would be 2^64 bytes and wrap to 0, which would pass the
// budget test in grid_read.
uint64_t saturating_bytes(uint64_t lines) { return lines > UINT64_MAX / 64 ? UINT64_MAX : lines * 64; }

void fill_geometry(GridRunOutcome& o, uint64_t run_lines) {
  const uint8_t* h = o.header.data();
  o.geometry[0] = load_u64(h + 24);
  o.geometry[1] = load_u64(h + 16);
  // The layout is folded into the dtype word: dtype 5 gives 0x305 in layout 3 and plain 5
  // otherwise.
  o.geometry[2] = h[6] + (h[7] == 3 ? 0x300u : 0u);
  // Bit 7 of the subtype byte is masked off before the test. Only weights take their row geometry
  // from the header payload; other runs are described as one row of run_lines lines in a value of
  // one run.
  if ((h[1] & 0x7F) == 9) {
    o.geometry[3] = load_u32(h + 44);
    o.geometry[4] = load_u32(h + 52);
    o.geometry[5] = load_u32(h + 32);
    o.geometry[6] = load_u32(h + 36);
    o.geometry[7] = load_u32(h + 56);
  } else {
    o.geometry[3] = run_lines;
    o.geometry[4] = 1;
    o.geometry[5] = 0;
    o.geometry[6] = 1;
    o.geometry[7] = 1;
  }
}

}  // namespace

// Expects a slot whose lookup has finished without a run. A found slot or one still at kNotRun
// falls to the default case and panics.
void header_slot_failure(const HeaderSlot& s, uint8_t& code, int64_t& detail) {
  detail = 0;
  switch (s.state) {
    case HeaderSlot::kAbsent: code = kRunAbsent; return;
    case HeaderSlot::kDeleted: code = kRunDeleted; return;
    case HeaderSlot::kError:
      if (s.error.kind == IoError::Kind::kInvalidData) {
        code = kRunNotAGridRun;
      } else {
        code = kRunCouldNotRead;
        detail = os_errno(s.error);
      }
      return;
    default: base::panic("a header task did not run");
  }
}

IoResult<GridReadResult> grid_read(std::span<store::ShardEngine* const> engines, std::span<const GridRequest> requests,
                                   std::span<const GridRange> ranges, uint64_t budget) {
  using Kind = IoError::Kind;
  if (engines.empty()) return IoError::msg("grid read: no engine", Kind::kInvalidInput);
  if (!ranges.empty() && ranges.size() != requests.size()) {
    return IoError::msg("grid read: " + std::to_string(requests.size()) + " refs, " + std::to_string(ranges.size()) +
                            " ranges (none, or one per ref)",
                        Kind::kInvalidInput);
  }
  if (IoStatus g = grid_engines_check(engines, "grid read"); !g.ok()) return g.error();
  std::vector<HeaderSlot> slots = grid_route_runs(engines, requests);
  GridReadResult out;
  out.outcomes.resize(requests.size());
  out.memory.resize(requests.size());
  uint64_t total = 0;
  bool over = false;
  std::vector<size_t> lent;
  for (size_t i = 0; i < requests.size(); ++i) {
    GridRunOutcome& o = out.outcomes[i];
    const HeaderSlot& s = slots[i];
    if (s.state == HeaderSlot::kNotRun) base::panic("grid read: a header task did not run");
    if (s.state != HeaderSlot::kFound) {
      header_slot_failure(s, o.state, o.detail);
      continue;
    }
    o.header = s.header;
    o.header_locator = s.locator;
    o.engine = s.engine;
    const uint64_t lines = header_lines(o.header);
    uint64_t first = 0, count = lines;
    // A count of UINT64_MAX asks for the whole run, and its first is then ignored.
    if (!ranges.empty() && ranges[i].count != UINT64_MAX) {
      first = ranges[i].first;
      count = ranges[i].count;
      // The middle test catches a sum that wraps. With 10 lines, first 8 and count 3 end at 11 and
      // are refused, and the detail tells the caller the run has 10.
      if (count == 0 || first + count < first || first + count > lines) {
        o.state = kRunRangeOutside;
        o.detail = static_cast<int64_t>(lines);
        continue;
      }
    }
    const uint64_t bytes = saturating_bytes(count);
    // A run that could not fit even an empty budget is refused by itself and does not set over, so
    // later requests can still be admitted.
    if (bytes > budget) {
      o.state = kRunTooLarge;
      o.detail = static_cast<int64_t>(bytes);
      continue;
    }
    // Once one request does not fit, later ones are not admitted either, even if small. With a
    // budget of 1000 bytes, requests of 640, 640 and 64 admit only the first, although 640 + 64
    // would fit.
    if (over || total + bytes > budget) {
      over = true;
      o.state = kRunOverBudget;
      o.detail = static_cast<int64_t>(bytes);
      continue;
    }
    total += bytes;
    // Against the durable end: a corrupt cell count is refused here, before
    // any memory is taken for it.
    store::ShardEngine& e = *engines[s.engine];
    if (!grid_header_read(o.header, o.header_locator, first, count, e.durable_end.load(std::memory_order_acquire))
             .ok()) {
      o.state = kRunCouldNotRead;
      o.detail = -1;
      continue;
    }
    o.first_line = first;
    o.lines = count;
    fill_geometry(o, lines);
    lent.push_back(i);
  }
  // An empty optional means the task did not run, which is kept apart from a task that ran and
  // failed.
  std::vector<std::optional<IoResult<RunFill>>> fills(lent.size());
  runtime::Tasks tasks;
  tasks.reserve(lent.size());
  for (size_t j = 0; j < lent.size(); ++j) {
    tasks.emplace_back([&, j] {
      // Each task writes only its own fills[j] and just reads the outcomes, so no lock is needed.
      // The captured locals must outlive the tasks, and outcomes must not be resized while they
      // run.
      const GridRunOutcome& o = out.outcomes[lent[j]];
      fills[j].emplace(grid_run_memory_fill(*engines[o.engine], o.header_locator, o.header, o.first_line, o.lines,
                                            false));
    });
  }
  runtime::run_scoped_or_inline(std::move(tasks), 0, 0);
  for (size_t j = 0; j < lent.size(); ++j) {
    GridRunOutcome& o = out.outcomes[lent[j]];
    if (!fills[j]) base::panic("grid read: a run task did not run");
    IoResult<RunFill>& f = *fills[j];
    if (!f.ok()) {
      o.state = kRunCouldNotRead;
      o.detail = os_errno(f.error());
      continue;
    }
    // The state becomes kRunLent only here, after the fill succeeded, so lent_lines counts just
    // the runs that were really read.
    o.state = kRunLent;
    o.offset = f.value().offset;
    out.memory[lent[j]] = std::move(f.value().memory);
    out.lent_lines += o.lines;
  }
  return out;
}

LentSpan grid_lent_run(const GridReadResult& result, size_t i) {
  const GridRunOutcome& o = result.outcomes[i];
  const std::shared_ptr<RunMemory>& m = result.memory[i];
  if (!m) base::panic("a live run has its run memory");
  if (o.lines == 0) return {reinterpret_cast<const uint8_t*>(1), 0};
  // Checks the recorded span against the memory's real size before handing out a raw pointer. The
  // pointer owns nothing, so the caller must keep the result's shared memory alive while using it.
  if (o.offset + o.lines * 64 > m->bytes()) {
    base::panic("run memory: [" + std::to_string(o.offset) + ", +" + std::to_string(o.lines * 64) + ") past " +
                std::to_string(m->bytes() / kGridPage) + " pages");
  }
  return {m->data() + o.offset, o.lines * 64};
}

}  // namespace orvane_engine::grid
