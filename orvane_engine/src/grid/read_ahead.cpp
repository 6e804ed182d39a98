/*
 * Asks the belt motor to bring the pages of requested runs into residence without lending memory.
 * Headers are found and ranges checked much as in the grid read, but there is no byte budget. For
 * each usable run the data page span is armed, and the header's page is queued on its own when it
 * lies outside that span. Lookup and range failures are recorded per request, whereas a failure to
 * queue a header page ends the whole call.
 */
#include "orvane_engine/src/grid/read_ahead.hpp"

#include <string>

#include "base/src/panic.hpp"
#include "orvane_engine/src/motor/belt_motor.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::grid {

namespace {

using Kind = IoError::Kind;

// Makes the header's own page resident through the engine's device motor;
// a page already on the belt or past the written end is not queued.
IoResult<bool> queue_header_page(store::ShardEngine& e, uint64_t page) {
  if (store::engine_closed(e)) {
    return IoError::msg("shard handle CLOSED for write (Shard.close/1): " + e.path +
                            " was closed by its owner; open the path again to write",
                        Kind::kOther);
  }
  belt::Belt& belt = motor::motor_belt();
  if (!belt.armed()) {
    return IoError::msg("belt_off: the belt is disarmed (KORVEL_FIFO_RES_BYTES=0), nothing to read ahead into",
                        Kind::kUnsupported);
  }
  IoResult<motor::ShardMotor> m = motor::shard_motor(e.log_fd, e.belt_file_key);
  if (!m.ok()) return m.error();
  // False means nothing was queued and is not an error, so the caller simply does not count the
  // page.
  if (belt.lookup(e.belt_file_key, belt::kKindLog, page)) return false;
  // The whole page must lie below the durable end; a partly written last page is left alone.
  if (page + kGridPage > e.durable_end.load(std::memory_order_acquire)) return false;
  return motor::motor_request_pages(*m.value().motor, m.value().file, e.belt_file_key, belt::kKindLog, page, 1, false);
}

}  // namespace

IoResult<ReadAheadAnswer> grid_read_ahead(std::span<store::ShardEngine* const> engines,
                                          std::span<const GridRequest> requests, std::span<const GridRange> ranges) {
  if (engines.empty()) return IoError::msg("grid read-ahead: no engine", Kind::kInvalidInput);
  if (!ranges.empty() && ranges.size() != requests.size()) {
    return IoError::msg("grid read-ahead: " + std::to_string(requests.size()) + " refs, " +
                            std::to_string(ranges.size()) + " ranges (none, or one per ref)",
                        Kind::kInvalidInput);
  }
  if (IoStatus g = grid_engines_check(engines, "grid read-ahead"); !g.ok()) return g.error();
  const std::vector<HeaderSlot> slots = grid_route_runs(engines, requests);
  ReadAheadAnswer out;
  out.outcomes.resize(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const HeaderSlot& s = slots[i];
    ReadAheadOutcome& o = out.outcomes[i];
    if (s.state == HeaderSlot::kNotRun) base::panic("grid read-ahead: a header task did not run");
    // The outcome already defaults to kAheadAbsent with detail 0, so nothing has to be set.
    if (s.state == HeaderSlot::kAbsent) continue;
    // Deleted runs and failed lookups share one code here, so the lookup's error text is not
    // passed on.
    if (s.state != HeaderSlot::kFound) {
      o.code = kAheadDeleted;
      continue;
    }
    const uint64_t lines = header_lines(s.header);
    uint64_t first = 0, count = lines;
    // Same range rule as grid_read: UINT64_MAX takes the whole run, and an empty, wrapping or
    // overlong range is refused with the run's line count as detail.
    if (!ranges.empty() && ranges[i].count != UINT64_MAX) {
      first = ranges[i].first;
      count = ranges[i].count;
      if (count == 0 || first + count < first || first + count > lines) {
        o.code = kAheadRangeOutside;
        o.detail = lines;
        continue;
      }
    }
    store::ShardEngine& e = *engines[s.engine];
    IoResult<LineSpan> span =
        grid_header_read(s.header, s.locator, first, count, e.durable_end.load(std::memory_order_acquire));
    if (!span.ok()) {
      o.code = kAheadBadHeader;
      continue;
    }
    const uint64_t p = span.value().first_page, q = span.value().end_page;
    const uint64_t header_page = s.locator / kGridPage * kGridPage;
    // The end page is exclusive. For a span of pages 3 to 5, q is page 6, so a header on page 6 is
    // queued separately while one on page 3 comes in with the data.
    if (header_page < p || header_page >= q) {
      IoResult<bool> queued = queue_header_page(e, header_page);
      // Returning here drops the outcomes gathered so far, but spans armed for earlier requests
      // are not undone.
      if (!queued.ok()) return queued.error();
      out.pages[3] += queued.value() ? 1 : 0;
    }
    const motor::ArmAnswer a = motor::belt_readahead_arm(e.pages(), p, (q - p) / kGridPage, 0, motor::kModeNormal);
    // The arm's answer is the index into the first three page counters, so its values must keep
    // the order documented for pages; slot 3 belongs to the header pages.
    out.pages[a] += (q - p) / kGridPage;
    // The code says the span was handed to the arm, whatever it answered. Whether pages were
    // queued, resident or refused shows only in the page totals.
    o.code = kAheadQueued;
    o.detail = count;
  }
  return out;
}

}  // namespace orvane_engine::grid
