/*
 * Runs one scan step per shard, each on a thread of its own, and folds the shards' answers into
 * one. The striped scans wrap their step in a std::function, hand it to run_stripes, and pass the
 * resulting slots to combine. The threads share no answer state: each writes the slot of its own
 * index, and the slots are read only after the joins. The calling thread waits until the started
 * stripes have ended, so an early error in one does not cut the others short.
 */
#include "orvane_engine/src/scan/measure/striped.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <system_error>

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/core_pin.hpp"
#include "orvane_engine/src/scan/measure/checksum.hpp"
#include "orvane_engine/src/scan/measure/region_scan.hpp"
#include "orvane_engine/src/scan/scan_cmp.hpp"
#include "orvane_engine/src/scan/scan_search.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::scan {

namespace {

constexpr uint64_t kPage = 4096;
// The most a striped region scan reads of one shard, 1 TiB from offset 0; the region scan cuts it
// at the durable end.
constexpr uint64_t kRegionWhole = 1ull << 40;

bool start_thread(std::function<void()> body, std::optional<std::thread>& out) {
  try {
    out.emplace(std::move(body));
    return true;
  } catch (const std::system_error&) {
    // Turned into a plain false so that run_stripes can still join the stripes already running;
    // unwinding past a joinable std::thread would terminate the process.
    return false;
  }
}

std::atomic<StripeStarter> g_starter{start_thread};

// The first error in list order, else the slots folded by `fold`.
template <class T, class Acc, class Fold>
io::IoResult<Acc> combine(std::vector<io::IoResult<T>>& slots, Acc acc, Fold fold) {
  for (io::IoResult<T>& slot : slots) {
    if (!slot.ok()) return slot.error();
    fold(acc, slot.value());
  }
  return acc;
}

}  // namespace

// A replacement must put a joinable thread in its second argument before it returns true, because
// run_stripes joins each started stripe. Null restores the default, and a call already past its
// load keeps the starter it read.
void set_stripe_starter(StripeStarter starter) noexcept {
  g_starter.store(starter != nullptr ? starter : start_thread, std::memory_order_release);
}

template <class T>
std::vector<io::IoResult<T>> run_stripes(const std::vector<store::ShardEngine*>& engines,
                                         const std::function<io::IoResult<T>(store::ShardEngine&, uint64_t)>& step) {
  const size_t n = engines.size();
  // Sized up front and not resized while threads run, so each thread can fill its own element
  // without a lock.
  std::vector<std::optional<io::IoResult<T>>> slots(n);
  std::vector<std::optional<std::thread>> threads(n);
  const StripeStarter starter = g_starter.load(std::memory_order_acquire);
  size_t started = 0;
  for (; started < n; ++started) {
    const uint64_t k = started;
    store::ShardEngine* engine = engines[k];
    // `slots` and `step` are captured by reference, which holds because the joins below come
    // before the return and the panics. The engine pointer and `k` are copied because they differ
    // for each stripe.
    auto body = [&slots, &step, engine, k] {
      // An exception that left the thread's body would terminate the process; here it becomes the
      // error of this one stripe.
      try {
        slots[k].emplace(step(*engine, k));
      } catch (...) {
        slots[k].emplace(io::IoError::msg(kStripePanickedText));
      }
    };
    if (!starter(body, threads[k])) break;
  }
  // Every stripe that runs is joined before anything is answered, also when
  // a later one could not start.
  for (size_t k = 0; k < started; ++k) threads[k]->join();
  // With 4 engines and a failed start at index 2, stripes 0 and 1 have been joined by now and the
  // message names stripe 2 of 4.
  if (started < n) {
    base::panic("striped scan: the thread of stripe " + std::to_string(started) + " of " + std::to_string(n) +
                " could not be started");
  }
  std::vector<io::IoResult<T>> out;
  out.reserve(n);
  for (auto& s : slots) {
    if (!s.has_value()) base::panic("striped scan: a stripe ended without an answer");
    out.push_back(std::move(*s));
  }
  return out;
}

// The template's body is in this file, so other files can link only against the answer types
// instantiated here; a further type needs its own line.
template std::vector<io::IoResult<StripePair>> run_stripes(
    const std::vector<store::ShardEngine*>&, const std::function<io::IoResult<StripePair>(store::ShardEngine&, uint64_t)>&);
template std::vector<io::IoResult<std::vector<uint64_t>>> run_stripes(
    const std::vector<store::ShardEngine*>&,
    const std::function<io::IoResult<std::vector<uint64_t>>(store::ShardEngine&, uint64_t)>&);

io::IoResult<StripePair> striped_search_step(store::ShardEngine& engine, uint64_t k, uint64_t needle) {
  runtime::pin_current_thread(k);
  store::LiveIndex& live = engine.store->live;
  // Entries still waiting in the ring are applied before the path is chosen and the snapshot
  // taken; a snapshot taken first could miss them.
  if (live.ring() != nullptr && live.ring()->unapplied() > 0) live.catch_up();
  if (search_image_path(engine)) {
    io::IoResult<SearchTotals> r = scan_search(engine, needle, 1);
    if (!r.ok()) return r.error();
    return StripePair{r.value().matches, r.value().counted};
  }
  const store::LiveSnapshotRef snap = live.snapshot();
  // Takes the place of an absent snapshot, so the range search gets a valid reference either way.
  static const store::LiveSnapshot kNoMasks;
  const uint64_t end = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
  if (end == 0) return StripePair{};
  io::IoResult<SearchTotals> r = search_range_count(engine, snap ? *snap : kNoMasks, 0, end, needle);
  if (!r.ok()) return r.error();
  return StripePair{r.value().matches, r.value().counted};
}

io::IoResult<StripePair> striped_scan_checksum(const std::vector<store::ShardEngine*>& engines) {
  // The std::function type is spelled out because run_stripes cannot deduce its answer type from a
  // bare lambda.
  std::function<io::IoResult<StripePair>(store::ShardEngine&, uint64_t)> step = [](store::ShardEngine& e,
                                                                            uint64_t k) -> io::IoResult<StripePair> {
    runtime::pin_current_thread(k);
    io::IoResult<ChecksumAnswer> r = read_scan_checksum(e);
    if (!r.ok()) return r.error();
    return StripePair{r.value().checksum, r.value().count};
  };
  auto slots = run_stripes(engines, step);
  return combine(slots, StripePair{}, [](StripePair& acc, const StripePair& s) {
    // Shards combine by exclusive-or and their counts by sum: (5, 2) and (3, 1) give (6, 3). The
    // order of the shards does not matter, unlike the order of containers inside one.
    acc.a ^= s.a;
    acc.b += s.b;
  });
}

io::IoResult<StripePair> striped_scan_search(const std::vector<store::ShardEngine*>& engines, uint64_t needle) {
  std::function<io::IoResult<StripePair>(store::ShardEngine&, uint64_t)> step = [needle](store::ShardEngine& e, uint64_t k) {
    return striped_search_step(e, k, needle);
  };
  auto slots = run_stripes(engines, step);
  return combine(slots, StripePair{}, [](StripePair& acc, const StripePair& s) {
    acc.a += s.a;
    acc.b += s.b;
  });
}

io::IoResult<StripePair> striped_scan_region(const std::vector<store::ShardEngine*>& engines, uint64_t queue_depth,
                                             belt::Belt* belt) {
  std::function<io::IoResult<StripePair>(store::ShardEngine&, uint64_t)> step =
      [queue_depth, belt](store::ShardEngine& e, uint64_t k) -> io::IoResult<StripePair> {
    runtime::pin_current_thread(k);
    // Several deep queues of 1 MiB reads side by side: the sweep's rings,
    // whose reads reach the device whole, at every size.
    io::IoResult<RegionAnswer> r = scan_region_uring(e, 0, kRegionWhole, queue_depth, &io::sweep_ring_pool(), belt);
    if (!r.ok()) return r.error();
    return StripePair{r.value().checksum, r.value().bytes};
  };
  auto slots = run_stripes(engines, step);
  return combine(slots, StripePair{}, [](StripePair& acc, const StripePair& s) {
    // The shards' words are added modulo 2^64, not exclusive-ored as pages are inside a shard: 5
    // and 5 give 10, not 0.
    acc.a += s.a;
    acc.b += s.b;
  });
}

io::IoResult<std::vector<uint64_t>> striped_scan_value_histogram(const std::vector<store::ShardEngine*>& engines,
                                                                 uint64_t value_offset, uint64_t n_buckets,
                                                                 ValueHistogramStep step) {
  // The answer holds n_buckets counters even for an empty list: a count no
  // histogram would allocate is refused before anything is.
  if (n_buckets > write::kHistogramBucketsMax) {
    return io::IoError::msg("n_buckets " + std::to_string(n_buckets) + " is above the limit of " +
                                std::to_string(write::kHistogramBucketsMax) + " buckets",
                            io::IoError::Kind::kInvalidInput);
  }
  std::function<io::IoResult<std::vector<uint64_t>>(store::ShardEngine&, uint64_t)> run =
      [=](store::ShardEngine& e, uint64_t k) {
        runtime::pin_current_thread(k);
        // The last argument limits each stripe to one core, as the stripes themselves already run
        // side by side.
        return step(e, value_offset, n_buckets, 1);
      };
  auto slots = run_stripes(engines, run);
  return combine(slots, std::vector<uint64_t>(n_buckets, 0), [n_buckets](std::vector<uint64_t>& acc,
                                                                          const std::vector<uint64_t>& s) {
    // Bounds the fold by the shorter side: a step that answers 3 counters for 4 buckets adds three
    // and leaves the fourth as it was.
    const size_t m = std::min<size_t>(s.size(), n_buckets);
    for (size_t i = 0; i < m; ++i) acc[i] += s[i];
  });
}

}  // namespace orvane_engine::scan
