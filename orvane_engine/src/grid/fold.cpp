/*
 * Folds many column values in parallel and adds up their counts and 128-bit sums. grid_fold_cmp
 * looks up all headers in one routing call, drops the pairs that cannot be folded, then runs one
 * task per remaining pair. Each task borrows the run memory of its value and optional validity map
 * and hands raw pointers to grid_fold_values. Tasks share the header slots and rows read-only and
 * write only their own result slot; the calling thread merges those after the tasks have run.
 */
#include "orvane_engine/src/grid/fold.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "base/src/panic.hpp"
#include "orvane_engine/src/grid/grid_read.hpp"
#include "orvane_engine/src/grid/route.hpp"
#include "orvane_engine/src/grid/run_memory.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::grid {

namespace {

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

template <class T>
bool holds(T x, T c, uint8_t op) {
  // The remainder drops the signedness, which T already carries: op 8 arrives with T = int64_t and
  // 8 % 6 = 2 compares signed less-than.
  switch (op % 6) {
    case 0: return x > c;
    case 1: return x >= c;
    case 2: return x < c;
    case 3: return x <= c;
    case 4: return x == c;
    default: return x != c;
  }
}

template <class T, class Sum>
FoldSum fold_as(const uint8_t* cells, uint64_t n, const uint8_t* bitmap, uint8_t op, T c) {
  uint64_t count = 0;
  Sum sum = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Validity bits are taken lowest first: cell 10 is bit 2 of byte 1. A null bitmap lets every
    // cell through to the comparison.
    if (bitmap != nullptr && ((bitmap[i / 8] >> (i % 8)) & 1) == 0) continue;
    const T x = static_cast<T>(load_u64(cells + 8 * i));
    if (holds(x, c, op)) {
      ++count;
      sum += x;
    }
  }
  // Converting a negative sum to unsigned keeps its two's complement bits, so -1 comes out as two
  // halves of all ones.
  const auto bits = static_cast<unsigned __int128>(sum);
  return {count, static_cast<uint64_t>(bits), static_cast<uint64_t>(bits >> 64)};
}

bool foldable_column(const Header& h) { return (h[1] & 0x7F) == 8 && (h[6] == 1 || h[6] == 2); }
bool u64_column(const Header& h) { return (h[1] & 0x7F) == 8 && h[6] == 1; }

// Borrows its headers from the slots vector of grid_fold_cmp, which therefore must not change or
// go away while fold tasks run.
struct Row {
  const HeaderSlot* value = nullptr;
  const HeaderSlot* map = nullptr;
  uint64_t cells = 0;
  uint64_t map_lines = 0;
};

// Lends every line of the run whose header sits at `locator`, its header read
// again where it lies.
IoResult<RunFill> lend_whole(store::ShardEngine& e, uint64_t locator) {
  IoResult<Header> h = grid_header_placement_check(e, locator);
  if (!h.ok()) return h.error();
  const uint64_t lines = header_lines(h.value());
  // Only the failure of this call matters here: the span is dropped, but a run refused against the
  // current durable end is never lent.
  IoResult<LineSpan> span = grid_header_read(h.value(), locator, 0, lines, e.durable_end.load(std::memory_order_acquire));
  if (!span.ok()) return span.error();
  return grid_run_memory_fill(e, locator, h.value(), 0, lines, false);
}

// Guards the raw pointer reads of the kernel: at offset 128, two lines need at least 256 bytes of
// lent memory. A shortfall panics instead of becoming an outcome of the pair.
void check_fits(const RunFill& f, uint64_t lines) {
  if (f.offset + lines * 64 > f.memory->bytes()) {
    base::panic("run memory: [" + std::to_string(f.offset) + ", +" + std::to_string(lines * 64) + ") past " +
                std::to_string(f.memory->bytes() / kGridPage) + " pages");
  }
}

IoResult<FoldSum> fold_row(std::span<store::ShardEngine* const> engines, const Row& r, uint8_t op, uint64_t constant) {
  // A value without cells yields a zero sum and lends nothing, so it still counts as folded.
  if (r.cells == 0) return FoldSum{};
  std::optional<RunFill> map;
  if (r.map != nullptr) {
    IoResult<RunFill> m = lend_whole(*engines[r.map->engine], r.map->locator);
    if (!m.ok()) return m.error();
    check_fits(m.value(), r.map_lines);
    map = std::move(m.value());
  }
  IoResult<RunFill> v = lend_whole(*engines[r.value->engine], r.value->locator);
  if (!v.ok()) return v.error();
  const uint64_t lines = r.cells / 8 + (r.cells % 8 != 0);
  check_fits(v.value(), lines);
  // The pointers lead into memory held by map and v, so both locals have to live until the kernel
  // returns.
  const uint8_t* bits = map ? map->memory->data() + map->offset : nullptr;
  return grid_fold_values(v.value().memory->data() + v.value().offset, lines * 64, r.cells, bits,
                          map ? r.map_lines * 64 : 0, op, constant);
}

}  // namespace

FoldSum grid_fold_values(const uint8_t* cells, uint64_t bytes, uint64_t n, const uint8_t* bitmap,
                         uint64_t bitmap_bytes, uint8_t op, uint64_t constant) {
  // One line holds 8 cells and so uses 8 validity bits, which is why the bitmap's byte length is
  // compared with the line count directly. For 17 cells that is 3 lines, 192 cell bytes and 3
  // bitmap bytes.
  const uint64_t lines = n / 8 + (n % 8 != 0);
  if (bytes < lines * 64) {
    base::panic("grid fold: " + std::to_string(bytes) + " B of lines for " + std::to_string(n) + " cells");
  }
  if (bitmap != nullptr && bitmap_bytes < lines) {
    base::panic("grid fold: a validity map shorter than its " + std::to_string(lines) + " lines");
  }
  if (lines >= (uint64_t{1} << 32)) {
    base::panic("grid fold: " + std::to_string(lines) + " lines in one call (the 32-bit lane halves would overflow)");
  }
  if (op >= 6) return fold_as<int64_t, __int128>(cells, n, bitmap, op, static_cast<int64_t>(constant));
  return fold_as<uint64_t, unsigned __int128>(cells, n, bitmap, op, constant);
}

IoResult<FoldAnswer> grid_fold_cmp(std::span<store::ShardEngine* const> engines, std::span<const FoldPair> pairs,
                                   uint8_t op, uint64_t constant) {
  if (IoStatus g = grid_engines_check(engines, "grid fold"); !g.ok()) return g.error();
  const uint64_t t0 = now_ns();
  std::vector<GridRequest> requests;
  for (const FoldPair& p : pairs) requests.push_back({p.value, 0});
  // Value requests come first, at the index of their pair, and map requests follow. Pairs {5, 0}
  // and {7, 9} give requests 5, 7, 9 and map_of {SIZE_MAX, 2}.
  std::vector<size_t> map_of(pairs.size(), SIZE_MAX);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].validity == 0) continue;
    map_of[i] = requests.size();
    requests.push_back({pairs[i].validity, 0});
  }
  const std::vector<HeaderSlot> slots = grid_route_runs(engines, requests);
  FoldAnswer out;
  out.outcomes.resize(pairs.size());
  std::vector<Row> rows(pairs.size());
  std::vector<size_t> live;
  for (size_t i = 0; i < pairs.size(); ++i) {
    FoldOutcome& o = out.outcomes[i];
    const HeaderSlot& v = slots[i];
    if (v.state == HeaderSlot::kNotRun) base::panic("grid fold: a header task did not run");
    if (v.state != HeaderSlot::kFound) {
      header_slot_failure(v, o.code, o.detail);
      continue;
    }
    if (!foldable_column(v.header)) {
      o.code = kRunNotAColumn;
      continue;
    }
    Row& r = rows[i];
    r.value = &v;
    r.cells = load_u64(v.header.data() + 16);
    if (map_of[i] != SIZE_MAX) {
      const HeaderSlot& m = slots[map_of[i]];
      if (m.state == HeaderSlot::kNotRun) base::panic("grid fold: a header task did not run");
      if (m.state != HeaderSlot::kFound) {
        header_slot_failure(m, o.code, o.detail);
        continue;
      }
      const uint64_t w = load_u64(m.header.data() + 16);
      // Each map word covers 64 cells, so 65 cells need 2 words. The 2^58 test comes first because
      // from there on 64 * w would wrap. Detail 1 tells a bad map from a bad value column, which
      // leaves detail at 0.
      if (!u64_column(m.header) || (w < (uint64_t{1} << 58) && 64 * w < r.cells)) {
        o.code = kRunNotAColumn;
        o.detail = 1;
        continue;
      }
      r.map = &m;
      r.map_lines = header_lines(m.header);
    }
    live.push_back(i);
  }
  out.header_ns = now_ns() - t0;
  const uint64_t t1 = now_ns();
  // Sized before the tasks start, so each one fills its own element without a lock and nothing
  // moves under it.
  std::vector<std::optional<IoResult<FoldSum>>> sums(live.size());
  runtime::Tasks tasks;
  for (size_t j = 0; j < live.size(); ++j) {
    tasks.emplace_back([&, j] { sums[j].emplace(fold_row(engines, rows[live[j]], op, constant)); });
  }
  runtime::run_scoped_or_inline(std::move(tasks), 0, 0);
  unsigned __int128 total = 0;
  for (size_t j = 0; j < live.size(); ++j) {
    if (!sums[j]) base::panic("grid fold: a fold task did not run");
    FoldOutcome& o = out.outcomes[live[j]];
    const IoResult<FoldSum>& s = *sums[j];
    // A failed read costs only its own pair; the others still enter the total.
    if (!s.ok()) {
      o.code = kRunCouldNotRead;
      o.detail = os_errno(s.error());
      continue;
    }
    // Rejoins the halves and adds modulo 2^128, which also suits signed sums: -1 plus 3 carries
    // out of the top and leaves 2.
    total += (static_cast<unsigned __int128>(s.value().high) << 64) | s.value().low;
    out.total.count += s.value().count;
    out.cells += rows[live[j]].cells;
  }
  for (const FoldOutcome& o : out.outcomes) ++(o.code == 255 ? out.folded : out.not_folded);
  out.total.low = static_cast<uint64_t>(total);
  out.total.high = static_cast<uint64_t>(total >> 64);
  out.fold_ns = now_ns() - t1;
  return out;
}

}  // namespace orvane_engine::grid
