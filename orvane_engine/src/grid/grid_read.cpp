#include "orvane_engine/src/grid/grid_read.hpp"

#include <cstdlib>
#include <new>
#include <string>

#include "base/src/panic.hpp"
#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::grid {

namespace {

uint64_t saturating_bytes(uint64_t lines) { return lines > UINT64_MAX / 64 ? UINT64_MAX : lines * 64; }

void fill_geometry(GridRunOutcome& o, uint64_t run_lines) {
  const uint8_t* h = o.header.data();
  o.geometry[0] = load_u64(h + 24);
  o.geometry[1] = load_u64(h + 16);
  o.geometry[2] = h[6] + (h[7] == 3 ? 0x300u : 0u);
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

int os_errno(const IoError& e) { return e.kind == IoError::Kind::kOs ? e.os_error : -1; }

}  // namespace

RunMemory::RunMemory(uint64_t bytes) : bytes_(bytes) {
  if (bytes == 0) return;
  data_ = static_cast<uint8_t*>(std::aligned_alloc(kGridPage, bytes));
  if (data_ == nullptr) throw std::bad_alloc();
}

RunMemory::~RunMemory() { std::free(data_); }

IoResult<GridReadResult> grid_read(std::span<shard::ShardEngine* const> engines, std::span<const GridRequest> requests,
                                   std::span<const GridRange> ranges, uint64_t budget) {
  using Kind = IoError::Kind;
  if (engines.empty()) return IoError::msg("grid read: no engine", Kind::kInvalidInput);
  if (!ranges.empty() && ranges.size() != requests.size()) {
    return IoError::msg("grid read: " + std::to_string(requests.size()) + " refs, " + std::to_string(ranges.size()) +
                            " ranges (none, or one per ref)",
                        Kind::kInvalidInput);
  }
  for (shard::ShardEngine* e : engines) {
    if (!e->holds_grid_runs) {
      return IoError::msg("grid read: " + e->path + " is not a grid store (open it with open_grid)", Kind::kInvalidInput);
    }
  }
  const uint64_t n = engines.size();
  GridReadResult out;
  out.outcomes.resize(requests.size());
  out.memory.resize(requests.size());
  uint64_t total = 0;
  bool over = false;
  for (size_t i = 0; i < requests.size(); ++i) {
    GridRunOutcome& o = out.outcomes[i];
    const uint64_t ei = grid_run_engine(requests[i].value, requests[i].k, n);
    shard::ShardEngine& e = *engines[ei];
    IoResult<RunLookup> found = grid_header_of(e, grid_run_id(requests[i].value, requests[i].k));
    if (!found.ok()) {
      o.state = found.error().kind == Kind::kInvalidData ? kRunNotAGridRun : kRunCouldNotRead;
      o.detail = o.state == kRunCouldNotRead ? os_errno(found.error()) : 0;
      continue;
    }
    if (found.value().state != RunLookup::kFound) {
      o.state = found.value().state == RunLookup::kDeleted ? kRunDeleted : kRunAbsent;
      continue;
    }
    o.header = found.value().header;
    o.header_locator = found.value().locator;
    o.engine = ei;
    const uint64_t cells = load_u64(o.header.data() + 16);
    const uint64_t lines = cells / 8 + (cells % 8 != 0);
    uint64_t first = 0, count = lines;
    if (!ranges.empty() && ranges[i].count != UINT64_MAX) {
      first = ranges[i].first;
      count = ranges[i].count;
      if (count == 0 || first + count < first || first + count > lines) {
        o.state = kRunRangeOutside;
        o.detail = static_cast<int64_t>(lines);
        continue;
      }
    }
    const uint64_t bytes = saturating_bytes(count);
    if (bytes > budget) {
      o.state = kRunTooLarge;
      o.detail = static_cast<int64_t>(bytes);
      continue;
    }
    if (over || total + bytes > budget) {
      over = true;
      o.state = kRunOverBudget;
      o.detail = static_cast<int64_t>(bytes);
      continue;
    }
    total += bytes;
    // Against the durable end: a corrupt cell count is refused here, before
    // any memory is taken for it.
    IoResult<LineSpan> span =
        grid_header_read(o.header, o.header_locator, first, count, e.durable_end.load(std::memory_order_acquire));
    if (!span.ok()) {
      o.state = kRunCouldNotRead;
      o.detail = -1;
      continue;
    }
    const LineSpan& s = span.value();
    auto memory = std::make_shared<RunMemory>(s.end_page - s.first_page);
    if (count != 0) {
      const io::RunSub sub{e.pages(), s.first_page};
      const io::RunSpan where{0, (s.end_page - s.first_page) / kGridPage};
      io::IoStatus read = io::read_run_blocks({&sub, 1}, {&where, 1}, memory->data(), false, nullptr);
      if (!read.ok()) {
        o.state = kRunCouldNotRead;
        o.detail = os_errno(read.error());
        continue;
      }
    }
    o.state = kRunLent;
    o.first_line = first;
    o.lines = count;
    o.offset = count == 0 ? 0 : s.start - s.first_page;
    fill_geometry(o, lines);
    out.memory[i] = std::move(memory);
    out.lent_lines += count;
  }
  return out;
}

LentSpan grid_lent_run(const GridReadResult& result, size_t i) {
  const GridRunOutcome& o = result.outcomes[i];
  const std::shared_ptr<RunMemory>& m = result.memory[i];
  if (!m) base::panic("a live run has its run memory");
  if (o.lines == 0) return {reinterpret_cast<const uint8_t*>(1), 0};
  if (o.offset + o.lines * 64 > m->bytes()) {
    base::panic("run memory: [" + std::to_string(o.offset) + ", +" + std::to_string(o.lines * 64) + ") past " +
                std::to_string(m->bytes() / kGridPage) + " pages");
  }
  return {m->data() + o.offset, o.lines * 64};
}

}  // namespace orvane_engine::grid
