/*
 * Turns a range of lines of one grid run into counted memory plus an offset to the first requested
 * byte. The fill gets a page span from the header, probes the belt for a slab covering all of it,
 * and otherwise allocates a record and reads the pages in one call. Both paths end in a RunMemory
 * that owns exactly one reference.
 */
#include "orvane_engine/src/grid/run_memory.hpp"

#include <string>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/belt/lent_buffer.hpp"
#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::grid {

namespace {

using Kind = IoError::Kind;
using g5 = runtime::G5LendExtra;

}  // namespace

belt::RunMemory* grid_slab_holding(belt::Belt& belt, uint64_t file_key, uint64_t p, uint64_t q) {
  const uint64_t pages = (q - p) / kGridPage;
  // Three pages are probed: middle, last, first. For p = 8192 and q = 24576 these are 16384, 20480
  // and 8192. A miss on one page does not rule out a slab found through another.
  for (const uint64_t at : {p + pages / 2 * kGridPage, q - kGridPage, p}) {
    belt::PageRef ref = belt.lookup(file_key, belt::kKindLog, at);
    belt::RunMemory* run = ref.run();
    if (run == nullptr || run->victim() || run->released() || run->file_key() != file_key ||
        run->kind() != belt::kKindLog || run->first_page() > p || run->first_page() + run->byte_size() < q) {
      continue;
    }
    // This reference passes to the caller: the fill adopts it without a retain of its own, and
    // RunMemory's destructor releases it.
    run->retain();
    return run;
  }
  return nullptr;
}

void slab_mark_used(belt::Belt& belt, belt::RunMemory& slab, uint64_t first, uint64_t end) {
  std::atomic<uint64_t>* bits = slab.bitmap();
  // A start before the slab is turned away here because the unsigned subtraction below would wrap.
  if (bits == nullptr || first >= end || !belt.armed() || first < slab.first_page()) return;
  const uint64_t from = (first - slab.first_page()) / kGridPage;
  const uint64_t to = std::min(slab.page_count(), (end - slab.first_page()) / kGridPage);
  for (uint64_t i = from; i < to; ++i) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    // fetch_or returns the old word, so of several threads marking one page a single one sees the
    // bit clear and goes on to the lookup. Page 70 is bit 6 of word 1.
    if ((bits[i / 64].fetch_or(bit, std::memory_order_acq_rel) & bit) != 0) continue;
    // The counting lookup is the belt's own first-use bookkeeping.
    (void)belt.lookup_at(slab.file_key(), slab.kind(), slab.first_page() + i * kGridPage);
  }
}

IoResult<RunFill> grid_run_memory_fill(store::ShardEngine& engine, uint64_t locator, const Header& header,
                                       uint64_t first, uint64_t count, bool no_belt) {
  // Loaded once, so both header readings below are checked against the same bound.
  const uint64_t bound = engine.durable_end.load(std::memory_order_acquire);
  IoResult<LineSpan> span = grid_header_read(header, locator, first, count, bound);
  if (!span.ok()) return span.error();
  const uint64_t p = span.value().first_page, q = span.value().end_page;
  const uint64_t start = span.value().start, end = span.value().end;
  RunFill out;
  io::ShardPages pages = engine.pages();
  belt::Belt& belt = pages.belt();
  if (!no_belt && p < q) {
    if (belt::RunMemory* slab = grid_slab_holding(belt, engine.belt_file_key, p, q)) {
      runtime::counter_ledger_add(runtime::g5_lend_extra[g5::kLendBeltPages], (q - p) / kGridPage);
      slab_mark_used(belt, *slab, p, q);
      runtime::counter_ledger_add(runtime::g5_lend_extra[g5::kLendBeltBytes], end - start);
      out.memory = std::make_shared<RunMemory>(slab);
      out.memory->set_from_belt();
      // Counted from the slab's first page, which may lie before p; the read path counts from p
      // instead.
      out.offset = start - slab->first_page();
      return out;
    }
  }
  belt::RunMemory* record =
      belt::run_memory_new(belt::lent_buffer_alloc(q - p), (q - p) / kGridPage, engine.belt_file_key, p);
  // Owned from here on, so the error returns below also drop the record.
  out.memory = std::make_shared<RunMemory>(record);
  // Read the header again: a span that moved between the two readings is
  // refused rather than read into memory laid out for the first.
  IoResult<LineSpan> again = grid_header_read(header, locator, first, count, bound);
  if (!again.ok()) return again.error();
  if (again.value().first_page != p || again.value().end_page != q) {
    return IoError::msg("grid_span_misplaced: run memory at page " + std::to_string(p) + " x " +
                            std::to_string((q - p) / kGridPage) + ", the span at " +
                            std::to_string(again.value().first_page) + " x " +
                            std::to_string((again.value().end_page - again.value().first_page) / kGridPage),
                        Kind::kInvalidInput);
  }
  // Zero lines need no read; the offset stays 0.
  if (count == 0) return out;
  const io::RunSub sub{pages, p};
  const io::RunSpan where{0, (q - p) / kGridPage};
  io::IoStatus read = io::read_run_blocks({&sub, 1}, {&where, 1}, record->page_data(0), false, nullptr);
  if (!read.ok()) return read.error();
  out.offset = start - p;
  return out;
}

}  // namespace orvane_engine::grid
