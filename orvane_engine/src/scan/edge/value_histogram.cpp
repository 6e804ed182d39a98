#include "orvane_engine/src/scan/edge/value_histogram.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>

#include "base/src/panic.hpp"
#include "orvane_engine/src/scan/edge/edge_log_pass.hpp"
#include "orvane_engine/src/scan/scan_cmp.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::scan {
namespace {

constexpr uint64_t kPage = 4096;
// A value has at most 20 decimal digits, so buckets past 20 stay 0: the tasks
// count into at most 21 and the answer is widened once at the end.
constexpr uint64_t kDigitBuckets = 21;
constexpr const char* kLabel = "value histogram";
// The least share of the log a task sweeps: at 4 MiB a log of 60 MiB keeps
// 15 workers busy, and a task reading from the device still has 4 reads of
// 1 MiB in flight.
constexpr uint64_t kPieceMiB = 4;
// Shares a worker may take: a pass over resident pages is as slow as its
// slowest worker, and one whose core is also running something else falls
// behind by what it holds, so the free workers take the shares it leaves.
constexpr uint64_t kSharesPerWorker = 4;

uint32_t generation_of(const uint8_t* c) { return static_cast<uint32_t>(read_u64(c) >> 16); }

// Rows of counters a task keeps, one per container slot modulo kRows: values
// of one bucket in a row would otherwise wait on each other's increments.
constexpr uint64_t kRows = 4;

inline uint64_t row_of(uint64_t offset) { return (offset >> 6) & (kRows - 1); }

struct Task {
  std::vector<uint64_t> counts;  // kRows rows of the buckets a task uses
  std::optional<LiveEdgeMap> tombs;
  std::optional<io_conveyor::IoError> visit_error;
  std::optional<io_conveyor::IoError> read_error;
};

// The bucket of one value, inlined into the sweeps: a call per edge was a
// sixth of a resident histogram's time.
[[gnu::always_inline]] inline uint64_t digit_bucket(uint64_t v, uint64_t n_buckets) {
  if (v == 0 || n_buckets < 2) return 0;
  static constexpr uint64_t kPow10[20] = {1ull,
                                          10ull,
                                          100ull,
                                          1000ull,
                                          10000ull,
                                          100000ull,
                                          1000000ull,
                                          10000000ull,
                                          100000000ull,
                                          1000000000ull,
                                          10000000000ull,
                                          100000000000ull,
                                          1000000000000ull,
                                          10000000000000ull,
                                          100000000000000ull,
                                          1000000000000000ull,
                                          10000000000000000ull,
                                          100000000000000000ull,
                                          1000000000000000000ull,
                                          10000000000000000000ull};
  // floor(log10 v) from the bit length: bits * log10(2) is at most one too
  // many.
  const uint64_t bits = 64 - static_cast<uint64_t>(std::countl_zero(v));
  uint64_t t = (bits * 1233) >> 12;
  if (v < kPow10[t]) --t;
  return std::min<uint64_t>(t + 1, n_buckets - 1);
}

}  // namespace

uint64_t value_digit_bucket(uint64_t v, uint64_t n_buckets) { return digit_bucket(v, n_buckets); }

io_conveyor::IoResult<std::vector<uint64_t>> scan_value_histogram(store::ShardEngine& engine, uint64_t value_offset, uint64_t n_buckets,
                                                     uint64_t cores) {
  if (value_offset > kFieldOffsetMax) base::panic("value_offset must leave a full qword in the container");
  if (n_buckets == 0) base::panic("n_buckets must be > 0");
  if (n_buckets > write::kHistogramBucketsMax) {
    return io_conveyor::IoError::msg(histogram_buckets_refusal(n_buckets), io_conveyor::IoError::Kind::kInvalidInput);
  }
  auto allowance = std::make_shared<MemoryAllowance>(kValueHistogramTag, UINT64_MAX);
  store::LiveIndex& live = engine.store->live;
  if (live.ring() != nullptr && live.ring()->unapplied() > 0) live.catch_up();
  const uint64_t end = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
  const std::string& subject = engine.path;
  const store::LiveSnapshotRef relocated = live.snapshot();
  const io::ShardPages pages = engine.pages();
  const LogPassContext ctx{pages, span_source_log(pages), end, relocated.get(), SpanAdmit{}, 0, 0};
  const LogPassPlan plan = log_pass_plan(end, cores, io::uring_qd(32), kPieceMiB, kSharesPerWorker);
  const std::vector<LogPassRange>& ranges = plan.parts;
  const uint64_t width = std::min(n_buckets, kDigitBuckets);

  auto answer = [&](std::vector<Task>& tasks) -> io_conveyor::IoResult<std::vector<uint64_t>> {
    std::vector<uint64_t> out(n_buckets, 0);
    for (Task& t : tasks) {
      if (t.visit_error) return *t.visit_error;
      for (uint64_t r = 0; r < kRows; ++r) {
        for (uint64_t b = 0; b < width; ++b) out[b] += t.counts[r * width + b];
      }
    }
    return out;
  };

  // Pass 1: every edge counted, every tombstone noted.
  std::vector<Task> tasks(ranges.size());
  for (Task& t : tasks) {
    t.counts.assign(kRows * width, 0);
    t.tombs.emplace(kLabel, allowance);
  }
  log_pass_run_plan(ctx, plan, [&](size_t i) {
    Task& t = tasks[i];
    uint64_t* counts = t.counts.data();
    auto sweep = [&](const uint8_t* c, uint64_t o) {
      if (is_edge_container(c)) {
        ++counts[row_of(o) * width + digit_bucket(read_u64(c + value_offset), width)];
      } else if (is_tombstone_container(c)) {
        io_conveyor::IoStatus st = t.tombs->note_tombstone(subject, read_u64(c + 8), generation_of(c), o);
        if (!st.ok() && !t.visit_error) t.visit_error = st.error();
      }
    };
    if (io_conveyor::IoStatus st = log_pass_read(ctx, ranges[i], sweep); !st.ok()) t.read_error = st.error();
  });
  for (Task& t : tasks) {
    if (t.read_error) return *t.read_error;
  }
  LiveEdgeMap merged(kLabel, allowance);
  std::vector<std::optional<LiveEdgeMap>*> maps;
  for (Task& t : tasks) maps.push_back(&t.tombs);
  if (io_conveyor::IoStatus st = merge_tomb_maps(maps, merged, subject); !st.ok()) return st.error();
  if (!merged.has_tombstones()) return answer(tasks);
  merged.seal();
  tasks.clear();

  // Passes 2 and 3: the re-creations, then only the live edges counted.
  if (io_conveyor::IoStatus st = recreation_pass(ctx, plan, merged); !st.ok()) return st.error();
  std::vector<Task> judged(ranges.size());
  for (Task& t : judged) t.counts.assign(kRows * width, 0);
  const LiveEdgeMap& map = merged;
  log_pass_run_plan(ctx, plan, [&](size_t i) {
    Task& t = judged[i];
    uint64_t* counts = t.counts.data();
    auto judge = [&](const uint8_t* c, uint64_t o) {
      if (map.edge_container_is_live(c, o)) {
        ++counts[row_of(o) * width + digit_bucket(read_u64(c + value_offset), width)];
      }
    };
    if (io_conveyor::IoStatus st = log_pass_read(ctx, ranges[i], judge); !st.ok()) t.read_error = st.error();
  });
  for (Task& t : judged) {
    if (t.read_error) return *t.read_error;
  }
  return answer(judged);
}

}  // namespace orvane_engine::scan
