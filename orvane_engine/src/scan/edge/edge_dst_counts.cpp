#include "orvane_engine/src/scan/edge/edge_dst_counts.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/scan/edge/edge_log_pass.hpp"
#include "orvane_engine/src/scan/scan_live.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::scan {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kInitialSlots = 16;
constexpr const char* kLabel = "live edge count";

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(p);
}

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// One pass's place among the engine's sibling scans: registered for the
// pass's length, with the workers and the belt admission it is given.
class SiblingPass {
 public:
  SiblingPass(store::ShardEngine& engine, uint64_t siblings, uint64_t width, uint64_t scanned)
      : engine_(engine), siblings_(siblings) {
    admit_.scan_end = scanned;
    workers_ = width;
    if (siblings == 0) return;
    if (siblings > kSiblingsMax) {
      base::panic("BELT-SPAN-ADMIT: siblings = " + std::to_string(siblings) + " is not a sub-shard count of one node");
    }
    const uint64_t previous = engine.sibling_scans_in_flight.fetch_add(1);
    const uint64_t running = std::max<uint64_t>(engine.sibling_scans_in_flight.load(), 1);
    workers_ = std::max<uint64_t>(width / saturating_mul(siblings, running), 1);
    if (previous == 0) {
      admit_.tag = 1;
      admit_.admit_figure = saturating_mul(scanned, siblings);
    }
  }
  ~SiblingPass() {
    if (siblings_ != 0) engine_.sibling_scans_in_flight.fetch_sub(1);
  }
  SiblingPass(const SiblingPass&) = delete;
  SiblingPass& operator=(const SiblingPass&) = delete;

  uint64_t workers() const { return workers_; }
  const SpanAdmit& admit() const { return admit_; }

 private:
  store::ShardEngine& engine_;
  uint64_t siblings_;
  uint64_t workers_ = 1;
  SpanAdmit admit_;
};

}  // namespace

DstCountMap::DstCountMap() : slots_(kInitialSlots, Slot{0, 0}), mask_(kInitialSlots - 1) {}

uint64_t* DstCountMap::find(uint64_t key) {
  if (key == 0) return has_zero_ ? &zero_count_ : nullptr;
  for (uint64_t i = runtime::KeyedU64Hash{}(key) & mask_;; i = (i + 1) & mask_) {
    if (slots_[i].key == key) return &slots_[i].count;
    if (slots_[i].key == 0) return nullptr;
  }
}

void DstCountMap::insert(uint64_t key, uint64_t count) {
  if (key == 0) {
    has_zero_ = true;
    zero_count_ = count;
    ++size_;
    return;
  }
  if ((size_ + 1) * 8 > slots_.size() * 7) grow();
  uint64_t i = runtime::KeyedU64Hash{}(key) & mask_;
  while (slots_[i].key != 0) i = (i + 1) & mask_;
  slots_[i] = Slot{key, count};
  ++size_;
}

void DstCountMap::sample(uint64_t stride, std::vector<uint64_t>& out) const {
  if (has_zero_) out.push_back(0);
  for (size_t i = 0; i < slots_.size(); i += stride) {
    if (slots_[i].key != 0) out.push_back(slots_[i].key);
  }
}

void DstCountMap::grow() {
  std::vector<Slot> slots(slots_.size() * 2, Slot{0, 0});
  const uint64_t mask = slots.size() - 1;
  for (const Slot& s : slots_) {
    if (s.key == 0) continue;
    uint64_t i = runtime::KeyedU64Hash{}(s.key) & mask;
    while (slots[i].key != 0) i = (i + 1) & mask;
    slots[i] = s;
  }
  slots_ = std::move(slots);
  mask_ = mask;
}

EdgeDstCountTask::EdgeDstCountTask(std::shared_ptr<MemoryAllowance> allowance) : hold_(std::move(allowance)) {}

void EdgeDstCountTask::add(uint64_t dst, uint64_t count) {
  if (error) return;
  if (uint64_t* c = counts_.find(dst)) {
    *c += count;
    return;
  }
  const uint64_t n = counts_.size() + 1;
  // The table grows only now and then; the refusal's text is made only then.
  const uint64_t target = kDstBucketBytes * seven_eighths_buckets(n);
  if (target > hold_.charged()) {
    auto charged = hold_.charge(target, "the live edge count's map at " + std::to_string(n) + " distinct dsts");
    if (!charged.ok()) {
      error = allowance_refused_error(charged.error());
      return;
    }
  }
  counts_.insert(dst, count);
}

io_conveyor::IoResult<EdgeDstAnswer> edge_dst_counts(store::ShardEngine& engine, uint64_t rel, uint64_t width, uint64_t cap,
                                        uint64_t siblings) {
  width = std::max<uint64_t>(width, 1);
  auto allowance = std::make_shared<MemoryAllowance>(kEdgeCountTag, cap);
  store::LiveIndex& live = engine.store->live;
  if (live.ring() != nullptr && live.ring()->unapplied() > 0) live.catch_up();
  const uint64_t end = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
  const std::string& subject = engine.path;
  const store::LiveSnapshotRef relocated = live.snapshot();
  const io::ShardPages pages = engine.pages();
  EdgeDstAnswer answer;
  answer.stats[1] = end;

  // One pass: its ranges under the sibling share, each task run by `task`.
  auto run_pass = [&](const std::function<void(const LogPassContext&, const std::vector<LogPassRange>&)>& body) {
    SiblingPass pass(engine, siblings, width, end);
    const std::vector<LogPassRange> ranges = log_pass_ranges(end, pass.workers(), io::uring_qd(32));
    const LogPassContext ctx{pages,        span_source_log(pages), end, relocated.get(), pass.admit(),
                             siblings > 0 ? uint64_t{1} : 0,       ranges.size()};
    body(ctx, ranges);
  };

  // Pass 1: every edge of the relation counted, every tombstone noted.
  std::vector<std::unique_ptr<EdgeDstCountTask>> tasks;
  uint64_t t0 = now_ns();
  run_pass([&](const LogPassContext& ctx, const std::vector<LogPassRange>& ranges) {
    for (size_t i = 0; i < ranges.size(); ++i) {
      tasks.push_back(std::make_unique<EdgeDstCountTask>(allowance));
      tasks.back()->tombs.emplace(kLabel, allowance);
    }
    log_pass_run(ctx, ranges.size(), [&](size_t i) {
      EdgeDstCountTask& t = *tasks[i];
      auto sweep = [&](const uint8_t* c, uint64_t o) {
        if (is_edge_container(c)) {
          if (read_u64(c + 32) == rel) t.add(read_u64(c + 24), 1);
        } else if (is_tombstone_container(c)) {
          io_conveyor::IoStatus st = t.tombs->note_tombstone(subject, read_u64(c + 8), static_cast<uint32_t>(read_u64(c) >> 16), o);
          if (!st.ok() && !t.error) t.error = st.error();
        }
      };
      if (io_conveyor::IoStatus st = log_pass_read(ctx, ranges[i], sweep); !st.ok()) t.read_error = st.error();
    });
  });
  answer.stats[6] = now_ns() - t0;
  for (auto& t : tasks) {
    if (t->read_error) return *t->read_error;
  }
  {
    LiveEdgeMap merged(kLabel, allowance);
    std::vector<std::optional<LiveEdgeMap>*> maps;
    for (auto& t : tasks) maps.push_back(&t->tombs);
    if (io_conveyor::IoStatus st = merge_tomb_maps(maps, merged, subject); !st.ok()) return st.error();
    answer.stats[0] = 1;
    if (merged.has_tombstones()) {
      merged.seal();
      answer.stats[0] = 3;
      answer.stats[4] = merged.tomb_versions().size();
      tasks.clear();

      // Pass 2: the re-insertions of the tombstoned ids.
      t0 = now_ns();
      io_conveyor::IoStatus recreated;
      run_pass([&](const LogPassContext& ctx, const std::vector<LogPassRange>& ranges) {
        recreated = recreation_pass(ctx, ranges, merged);
      });
      answer.stats[7] = now_ns() - t0;
      if (!recreated.ok()) return recreated.error();

      // Pass 3: only the live edges of the relation counted.
      t0 = now_ns();
      const LiveEdgeMap& map = merged;
      run_pass([&](const LogPassContext& ctx, const std::vector<LogPassRange>& ranges) {
        for (size_t i = 0; i < ranges.size(); ++i) tasks.push_back(std::make_unique<EdgeDstCountTask>(allowance));
        log_pass_run(ctx, ranges.size(), [&](size_t i) {
          EdgeDstCountTask& t = *tasks[i];
          auto judge = [&](const uint8_t* c, uint64_t o) {
            if (read_u64(c + 32) == rel && map.edge_container_is_live(c, o)) t.add(read_u64(c + 24), 1);
          };
          if (io_conveyor::IoStatus st = log_pass_read(ctx, ranges[i], judge); !st.ok()) t.read_error = st.error();
        });
      });
      answer.stats[8] = now_ns() - t0;
      for (auto& t : tasks) {
        if (t->read_error) return *t->read_error;
      }
    }
  }

  io_conveyor::IoResult<std::vector<std::pair<uint64_t, uint64_t>>> merged = dst_counts_merge(tasks, allowance, tasks.size());
  if (!merged.ok()) return merged.error();
  answer.pairs = std::move(merged.value());
  answer.stats[5] = allowance->peak();
  for (const auto& [dst, count] : answer.pairs) answer.stats[2] += count;
  answer.stats[3] = answer.pairs.size();
  return answer;
}

}  // namespace orvane_engine::scan
