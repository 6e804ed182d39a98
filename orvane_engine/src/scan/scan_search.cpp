/*
 * Counts the containers that carry a needle in two ways. With an image, scan_search first runs the
 * live scan with SearchKind, which takes the id-keyed containers, then reads the log with
 * raw_range<true>, which takes the rest, and adds both totals. Without one, search_log_threads
 * counts every unmasked container of the log through search_range_count. In both, each parallel
 * piece writes a result slot of its own, and the caller adds the slots in range order once the
 * pieces are done, so no counter is shared and the first failed range in that order is the error
 * returned.
 */
#include "orvane_engine/src/scan/scan_search.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace orvane_engine::scan {
namespace {

constexpr uint64_t kPage = io::kPageSize;

// visit_run and take_back apply the same is_id_keyed test and the same needle compare. They have
// to change together, since taking a container back must undo exactly what adding it did.
class SearchKind final : public LiveKind {
 public:
  explicit SearchKind(uint64_t needle) : needle_(needle) {}
  SearchTotals totals() const { return t_; }
  std::unique_ptr<LiveKind> partial() const override { return std::make_unique<SearchKind>(needle_); }
  void merge(const LiveKind& part) override {
    // The cast is unchecked: part has to be a SearchKind, as partial() makes it.
    const SearchTotals& p = static_cast<const SearchKind&>(part).t_;
    t_.matches += p.matches;
    t_.counted += p.counted;
  }
  void visit_run(const uint8_t* bytes, uint64_t len) override {
    for (uint64_t i = 0; i + kContainer <= len; i += kContainer) {
      const uint8_t* c = bytes + i;
      if (!is_id_keyed(c)) continue;
      ++t_.counted;
      if (read_u64(c + 8) == needle_) ++t_.matches;
    }
  }
  void take_back(const uint8_t* c) override {
    if (!is_id_keyed(c)) return;
    // The totals are unsigned, so a decrement at zero would wrap to a huge count; the panic comes
    // first.
    if (t_.counted == 0) base::panic("SEARCH-LIVE: the overlay took back a slot the sweep never counted");
    --t_.counted;
    if (read_u64(c + 8) != needle_) return;
    if (t_.matches == 0) base::panic("SEARCH-LIVE: the overlay took back a match the sweep never counted");
    --t_.matches;
  }

 private:
  uint64_t needle_;
  SearchTotals t_;
};

// Counts the containers of a run by one of the two raw rules.
template <bool kRawPass>
struct RawCount {
  uint64_t needle;
  SearchTotals t;
  void run(const uint8_t* bytes, uint64_t len) {
    for (uint64_t i = 0; i + kContainer <= len; i += kContainer) {
      const uint8_t* c = bytes + i;
      if constexpr (kRawPass) {
        // The live scan has already counted the current version of these, so counting them here
        // too would add them twice.
        if (is_id_keyed(c)) continue;
        ++t.counted;
        if ((c[0] >> 4) != 0 && read_u64(c + 8) == needle) ++t.matches;
      } else {
        // No family test in this mode: each version is counted where it lies, and family 0 is
        // compared like the others, so an all-zero container matches needle 0.
        ++t.counted;
        if (read_u64(c + 8) == needle) ++t.matches;
      }
    }
  }
};

template <bool kRawPass>
io_conveyor::IoResult<SearchTotals> raw_range(store::ShardEngine& engine, const store::LiveSnapshot& mask, uint64_t start, uint64_t end,
                                 uint64_t needle) {
  if (start >= end) return SearchTotals{};
  RawCount<kRawPass> acc{needle, {}};
  auto visit = [&](uint64_t off, const uint8_t* bytes, uint64_t len) {
    if (len < kPage || mask.masks.empty()) {
      acc.run(bytes, len);
      return;
    }
    // b is the first byte not yet counted or skipped, and it carries over page borders, so
    // unmasked pages join the next run. With bits 2 and 3 set in the first page, bytes 0 to 128
    // are counted, b moves to 192 and then 256 with no empty run between, and counting resumes at
    // 256.
    uint64_t b = 0;
    for (uint64_t k = 0; k + kPage <= len; k += kPage) {
      const auto it = mask.masks.find(off + k);
      if (it == mask.masks.end()) continue;
      for (uint64_t m = it->second; m != 0; m &= m - 1) {
        const uint64_t t = k + kContainer * static_cast<uint64_t>(__builtin_ctzll(m));
        if (t > b) acc.run(bytes + b, t - b);
        b = t + kContainer;
      }
    }
    if (b < len) acc.run(bytes + b, len - b);
  };
  const io::ShardPages pages = engine.pages();
  if (io_conveyor::IoStatus st = scan_range_tiered_on_span(pages, span_source_log(pages), start, end, SpanAdmit{}, visit); !st.ok()) {
    return st.error();
  }
  return acc.t;
}

// Whole log pages below the durable end split into at most `n` equal page
// ranges.
std::vector<std::pair<uint64_t, uint64_t>> page_ranges(uint64_t end, uint64_t n) {
  // n must not be 0. The share is rounded up to whole pages, so fewer than n ranges can come out:
  // 10 pages in 4 give 3, 3, 3 and 1, while 9 pages in 4 give three ranges of 3.
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const uint64_t pages = end / kPage;
  const uint64_t per = std::max<uint64_t>((pages + n - 1) / n, 1) * kPage;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t a = i * per;
    if (a >= end) break;
    out.emplace_back(a, std::min(end, a + per));
  }
  return out;
}

}  // namespace

io_conveyor::IoResult<SearchTotals> search_range_count(store::ShardEngine& engine, const store::LiveSnapshot& mask, uint64_t start, uint64_t end,
                                          uint64_t needle) {
  return raw_range<false>(engine, mask, start, end, needle);
}

bool search_image_path(store::ShardEngine& engine) {
  const io::DataFilesRef files = io::data_files_get(engine.data_files);
  if (!files || files->slot_count == 0) return false;
  const store::ShardStore& store = *engine.store;
  return store.updated_ids_seen.load(std::memory_order_acquire) ||
         !store.image_header_flag.load(std::memory_order_acquire);
}

io_conveyor::IoResult<SearchTotals> scan_search(store::ShardEngine& engine, uint64_t needle, uint64_t tasks) {
  // page_ranges divides by this count, so 0 must become 1 before it.
  tasks = std::max<uint64_t>(tasks, 1);
  SearchKind kind(needle);
  io_conveyor::IoResult<LiveScanStats> live = scan_live(engine, kind, LiveScanOptions{tasks, 0});
  if (!live.ok()) return live.error();
  SearchTotals total = kind.totals();

  // The reference is held to the end of the function because every raw-pass task reads the masks
  // through it.
  const store::LiveSnapshotRef snap = engine.store->live.snapshot();
  static const store::LiveSnapshot kNoMasks;
  const store::LiveSnapshot& mask = snap ? *snap : kNoMasks;
  const uint64_t end = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
  if (end == 0) return total;
  const auto ranges = page_ranges(end, tasks);
  // An empty optional marks a range whose task never ran, which the loop below tells apart from a
  // count of zero.
  std::vector<std::optional<io_conveyor::IoResult<SearchTotals>>> slots(ranges.size());
  if (ranges.size() == 1) {
    slots[0] = raw_range<true>(engine, mask, ranges[0].first, ranges[0].second, needle);
  } else {
    runtime::Tasks batch;
    for (size_t i = 0; i < ranges.size(); ++i) {
      batch.emplace_back([&, i] { slots[i] = raw_range<true>(engine, mask, ranges[i].first, ranges[i].second, needle); });
    }
    runtime::worker_pool_start();
    runtime::run_scoped_or_inline(std::move(batch), 0, 0);
  }
  for (auto& s : slots) {
    if (!s) base::panic("scan_search: a raw-pass range never ran");
    if (!s->ok()) return s->error();
    total.matches += s->value().matches;
    total.counted += s->value().counted;
  }
  return total;
}

io_conveyor::IoResult<SearchTotals> search_log_threads(store::ShardEngine& engine, uint64_t needle, uint64_t threads) {
  const store::LiveSnapshotRef snap = engine.store->live.snapshot();
  static const store::LiveSnapshot kNoMasks;
  const store::LiveSnapshot& mask = snap ? *snap : kNoMasks;
  const uint64_t end = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
  if (end < kPage) return SearchTotals{};
  threads = std::max<uint64_t>(threads, 1);
  const uint64_t pages = end / kPage;
  // Every thread gets a range here, even an empty one: 2 pages on 4 threads give one page to each
  // of the first two and [end, end) to the others, for which raw_range returns zero totals.
  const uint64_t per = std::max<uint64_t>((pages + threads - 1) / threads, 1) * kPage;
  std::vector<std::optional<io_conveyor::IoResult<SearchTotals>>> slots(threads);
  std::vector<std::exception_ptr> panics(threads);
  {
    // The inner scope joins the threads before the slots are read. The pool is declared after
    // slots and panics, so it is gone before the vectors its threads write to.
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (uint64_t i = 0; i < threads; ++i) {
      const uint64_t a = std::min(end, i * per);
      const uint64_t b = std::min(end, a + per);
      try {
        pool.emplace_back([&, i, a, b] {
          try {
            slots[i] = search_range_count(engine, mask, a, b, needle);
          } catch (...) {
            // An exception that left the thread's function would end the process; it is kept and
            // thrown again on the calling thread.
            panics[i] = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        base::panic("failed to spawn thread");
      }
    }
  }
  SearchTotals total;
  for (uint64_t i = 0; i < threads; ++i) {
    // This test comes before the slot is read, because a thread that threw left its slot empty.
    if (panics[i]) std::rethrow_exception(panics[i]);
    if (!slots[i]->ok()) return slots[i]->error();
    total.matches += slots[i]->value().matches;
    total.counted += slots[i]->value().counted;
  }
  return total;
}

}  // namespace orvane_engine::scan
