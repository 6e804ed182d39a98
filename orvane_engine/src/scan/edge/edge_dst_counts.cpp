#include "orvane_engine/src/scan/edge/edge_dst_counts.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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

DstScatter::DstScatter(unsigned bits, std::shared_ptr<MemoryAllowance> allowance)
    : shift_(64 - bits), cursors_(size_t{1} << bits), blocks_(size_t{1} << bits), hold_(std::move(allowance)) {
  if (bits < 1 || bits > 16) base::panic("DstScatter: " + std::to_string(bits) + " partition bits");
}

bool DstScatter::next_block(Cursor& c, size_t p) {
  if (refused_) return false;
  if (slab_left_ == 0) {
    const uint64_t bytes = std::clamp(slab_bytes_, kFirstSlabBytes, kLargestSlabBytes);
    const uint64_t target = slab_bytes_ + bytes;
    if (!hold_.charge(target, "the destinations collected at " + std::to_string(target) + " B").ok()) {
      refused_ = true;
      return false;
    }
    // Not zeroed: only what a block holds is ever read.
    slabs_.push_back({std::unique_ptr<uint64_t[]>(new uint64_t[bytes / 8]), bytes});
    slab_bytes_ = target;
    slab_left_ = bytes / kBlockBytes;
  }
  const Slab& slab = slabs_.back();
  uint64_t* block = slab.at.get() + (slab.bytes / kBlockBytes - slab_left_) * kBlockEntries;
  --slab_left_;
  blocks_[p].push_back(block);
  c.at = block;
  c.end = block + kBlockEntries;
  return true;
}

uint64_t DstScatter::entries(size_t p) const {
  const std::vector<uint64_t*>& blocks = blocks_[p];
  if (blocks.empty()) return 0;
  return (blocks.size() - 1) * kBlockEntries + static_cast<uint64_t>(cursors_[p].at - blocks.back());
}

EdgeDstCountTask::EdgeDstCountTask(std::shared_ptr<MemoryAllowance> allowance) : hold_(std::move(allowance)) {}

void EdgeDstCountTask::subtract(uint64_t dst, uint64_t count) {
  if (scatter) {
    taken_back_.insert(taken_back_.end(), count, dst);
    return;
  }
  uint64_t* c = counts_.find(dst);
  if (c == nullptr || *c < count) {
    base::panic("edge_dst_counts: taking back " + std::to_string(count) + " edges of destination " +
                std::to_string(dst) + " that its task did not count");
  }
  *c -= count;
}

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

namespace {

// What every pass of one call shares.
struct CountCall {
  store::ShardEngine& engine;
  uint64_t rel;
  uint64_t width;
  uint64_t cap;
  uint64_t siblings;
  uint64_t end;
  const std::string& subject;
  const store::LiveSnapshot* relocated;
  io::ShardPages pages;
};

using Tasks = std::vector<std::unique_ptr<EdgeDstCountTask>>;
using PassBody = std::function<void(const LogPassContext&, const LogPassPlan&, const std::vector<size_t>&)>;

// One pass under the sibling share: its ranges (piece_mib 0, a task each) or
// the parts of equal shares (log_pass_plan), with the end of each range's run
// of parts.
void run_pass(const CountCall& call, uint64_t piece_mib, const PassBody& body) {
  SiblingPass pass(call.engine, call.siblings, call.width, call.end);
  const uint64_t qd = io::uring_qd(32);
  LogPassPlan plan;
  if (piece_mib == 0) {
    plan.parts = log_pass_ranges(call.end, pass.workers(), qd);
    for (size_t i = 1; i <= plan.parts.size(); ++i) plan.share_ends.push_back(i);
  } else {
    plan = log_pass_plan(call.end, pass.workers(), qd, piece_mib);
  }
  const std::vector<LogPassRange>& parts = plan.parts;
  std::vector<size_t> ends;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].admit_figure == 0 || parts[i].end == parts[i].admit_end) ends.push_back(i + 1);
  }
  const LogPassContext ctx{call.pages, span_source_log(call.pages), call.end, call.relocated, pass.admit(),
                           call.siblings > 0 ? uint64_t{1} : 0, plan.share_ends.size()};
  body(ctx, plan, ends);
}

// Pass 1's page walk: every edge of the relation counted, every tombstone
// noted.
void sweep_part(const CountCall& call, const LogPassContext& ctx, const LogPassRange& part, EdgeDstCountTask& t) {
  auto sweep = [&](const uint8_t* c, uint64_t o) {
    if (is_edge_container(c)) {
      if (read_u64(c + 32) == call.rel) {
        const uint64_t dst = read_u64(c + 24);
        if (t.scatter) {
          t.scatter->add(dst);
          if (t.swept) t.swept->add_edge(read_u64(c + 8), read_u64(c + 16), dst, container_generation(c), o);
        } else {
          t.add(dst, 1);
        }
      }
    } else if (is_tombstone_container(c)) {
      io_conveyor::IoStatus st = t.tombs->note_tombstone(call.subject, read_u64(c + 8), static_cast<uint32_t>(read_u64(c) >> 16), o);
      if (!st.ok() && !t.error) t.error = st.error();
    } else if (t.swept && is_node_like_container(c)) {
      t.swept->add_node(read_u64(c + 8), container_generation(c), o);
    }
  };
  if (io_conveyor::IoStatus st = log_pass_read(ctx, part, sweep); !st.ok()) t.read_error = st.error();
}

// Pass 3's page walk: only the live edges of the relation counted.
void judge_part(const CountCall& call, const LiveEdgeMap& map, const LogPassContext& ctx, const LogPassRange& part,
                EdgeDstCountTask& t) {
  auto judge = [&](const uint8_t* c, uint64_t o) {
    if (read_u64(c + 32) == call.rel && map.edge_container_is_live(c, o)) t.add(read_u64(c + 24), 1);
  };
  if (io_conveyor::IoStatus st = log_pass_read(ctx, part, judge); !st.ok()) t.read_error = st.error();
}

std::optional<io_conveyor::IoError> first_read_error(const Tasks& tasks) {
  for (const auto& t : tasks) {
    if (t->read_error) return *t->read_error;
  }
  return std::nullopt;
}

// A pass's answer when one of its tasks failed: the first in task order, its
// read error before its refusal. A refusal left for later would be lost
// with the sweep's counts once tombstones call for the judging pass, and
// the tombstone set it cut short would put dead edges back.
std::optional<io_conveyor::IoError> first_task_error(const Tasks& tasks) {
  for (const auto& t : tasks) {
    if (t->read_error) return *t->read_error;
    if (t->error) return *t->error;
  }
  return std::nullopt;
}

// One task per range, each range's map charging the allowance as it grows.
io_conveyor::IoResult<EdgeDstAnswer> count_by_ranges(const CountCall& call) {
  auto allowance = std::make_shared<MemoryAllowance>(kEdgeCountTag, call.cap);
  EdgeDstAnswer answer;
  answer.stats[1] = call.end;
  Tasks tasks;
  uint64_t t0 = now_ns();
  run_pass(call, 0, [&](const LogPassContext& ctx, const LogPassPlan& plan, const std::vector<size_t>&) {
    const std::vector<LogPassRange>& ranges = plan.parts;
    for (size_t i = 0; i < ranges.size(); ++i) {
      tasks.push_back(std::make_unique<EdgeDstCountTask>(allowance));
      tasks.back()->tombs.emplace(kLabel, allowance);
    }
    log_pass_run(ctx, ranges.size(), [&](size_t i) { sweep_part(call, ctx, ranges[i], *tasks[i]); });
  });
  answer.stats[6] = now_ns() - t0;
  if (auto e = first_task_error(tasks)) return *e;
  {
    LiveEdgeMap merged(kLabel, allowance);
    std::vector<std::optional<LiveEdgeMap>*> maps;
    for (auto& t : tasks) maps.push_back(&t->tombs);
    if (io_conveyor::IoStatus st = merge_tomb_maps(maps, merged, call.subject); !st.ok()) return st.error();
    answer.stats[0] = 1;
    if (merged.has_tombstones()) {
      merged.seal();
      answer.stats[0] = 3;
      answer.stats[4] = merged.tomb_versions().size();
      tasks.clear();

      // Pass 2: the re-insertions of the tombstoned ids.
      t0 = now_ns();
      io_conveyor::IoStatus recreated;
      run_pass(call, 0, [&](const LogPassContext& ctx, const LogPassPlan& plan, const std::vector<size_t>&) {
        recreated = recreation_pass(ctx, plan, merged);
      });
      answer.stats[7] = now_ns() - t0;
      if (!recreated.ok()) return recreated.error();

      // Pass 3: only the live edges of the relation counted.
      t0 = now_ns();
      run_pass(call, 0, [&](const LogPassContext& ctx, const LogPassPlan& plan, const std::vector<size_t>&) {
        const std::vector<LogPassRange>& ranges = plan.parts;
        for (size_t i = 0; i < ranges.size(); ++i) tasks.push_back(std::make_unique<EdgeDstCountTask>(allowance));
        log_pass_run(ctx, ranges.size(), [&](size_t i) { judge_part(call, merged, ctx, ranges[i], *tasks[i]); });
      });
      answer.stats[8] = now_ns() - t0;
      if (auto e = first_task_error(tasks)) return *e;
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

// The pieces' charges made on the allowance as the ranges' tasks would have
// made them, one range after another: every range's map charged for the
// destinations its pieces held together. Answers the first refused range
// and its refusal, or none.
struct RangeCharges {
  std::vector<std::unique_ptr<AllowanceHold>> holds;
  std::optional<io_conveyor::IoError> refusal;
};
RangeCharges charge_ranges(const std::shared_ptr<MemoryAllowance>& allowance, const DstTally& tally) {
  RangeCharges out;
  for (size_t g = 0; g < tally.group_distinct.size() && !out.refusal; ++g) {
    out.holds.push_back(std::make_unique<AllowanceHold>(allowance));
    out.refusal = charge_dst_growth(*out.holds.back(), 0, tally.group_distinct[g]);
  }
  return out;
}

// The final merge of piece counts: the total's charges replayed range by
// range.
io_conveyor::IoResult<EdgeDstAnswer> finish_pieces(EdgeDstAnswer answer, DstTally tally, const std::vector<size_t>& ends,
                                       RangeCharges& ranges, const std::shared_ptr<MemoryAllowance>& allowance) {
  auto release = [&](size_t g) -> std::optional<io_conveyor::IoError> {
    ranges.holds[g].reset();
    return std::nullopt;
  };
  if (io_conveyor::IoStatus st = dst_total_replay(tally, ends, allowance, release); !st.ok()) return st.error();
  answer.pairs = std::move(tally.pairs);
  answer.stats[5] = allowance->peak();
  for (const auto& [dst, count] : answer.pairs) answer.stats[2] += count;
  answer.stats[3] = answer.pairs.size();
  return answer;
}

// The distinct destinations of each range's pieces together (a range of one
// piece: its map's size), the maps left in place.
std::vector<uint64_t> range_distinct(Tasks& tasks, const std::vector<size_t>& ends) {
  bool single = true;
  for (size_t g = 0; g < ends.size(); ++g) single = single && ends[g] == g + 1;
  if (!single) return dst_tally(tasks, ends, tasks.size(), false, true).group_distinct;
  std::vector<uint64_t> out;
  for (const auto& t : tasks) out.push_back(t->counts().size());
  return out;
}

// The partition bits of a sweep that collects its destinations, or 0 for one
// that counts them in its maps. Collecting holds 8 bytes an edge of the
// relation where a map holds a key once, so it is chosen only when the cap
// admits every container of the log being such an edge (the blocks are
// charged to the guard all the same): a lower cap sees the maps, and the
// answer, as before.
unsigned scatter_bits(uint64_t end, uint64_t cap, size_t parts) {
  const uint64_t containers = end / 64;
  unsigned bits = 4;
  // About 16 k containers a partition, from 16 partitions to 1024.
  while (bits < 10 && (containers >> (bits + 14)) != 0) ++bits;
  // Each task's open blocks, and slabs that may run to twice what they hold.
  const uint64_t open_blocks = parts * ((uint64_t{1} << bits) * DstScatter::kBlockBytes + DstScatter::kFirstSlabBytes);
  return cap / 4 >= end / 8 + open_blocks ? bits : 0;
}

// The room left under the cap for the sweep's SweptEdges beside its
// DstScatter (0: none are kept). The scatter is chosen when the cap admits
// every container of the log being an edge of the relation within a quarter
// of it; the collections are kept only when that quarter also holds 32 bytes
// for each such edge and every task's open slabs, so a lower cap reads the
// log again as before. Their own allowance is that room: they never take
// from what the sweep's maps and tombstone sets may charge. Past
// kSweptMostBytes of collections the log is read again too: writing and
// walking that much fresh memory costs what the second read saves (50 M
// edges, 1.6 GB of collections: 0.97 of the two reads' time), and the call
// would hold that much more for nothing.
constexpr uint64_t kSweptMostBytes = uint64_t{1} << 30;

uint64_t swept_room(uint64_t end, uint64_t cap, size_t parts, unsigned bits) {
  if (bits == 0 || end >= SweptEdges::kEndLimit) return 0;
  const uint64_t open_blocks = parts * ((uint64_t{1} << bits) * DstScatter::kBlockBytes + DstScatter::kFirstSlabBytes);
  const uint64_t scattered = end / 8 + open_blocks;
  const uint64_t wanted = end / 64 * SweptEdges::kEdgeBytes + parts * 2 * SweptEdges::kFirstSlabBytes;
  if (wanted > kSweptMostBytes) return 0;
  if (cap / 4 < scattered || cap / 4 - scattered < wanted) return 0;
  return cap / 4 - scattered;
}

// Candidates for the judging pass kept beside the re-creation pass, at most
// (24 bytes each); past them the judging pass reads the log again.
constexpr uint64_t kJudgedLater = uint64_t{1} << 21;

// The re-creation pass with the judging pass folded in, over the same pieces
// as the sweep: an edge of the relation that its own tombstone kills is
// taken back from its piece's sweep count at once; one whose source was
// tombstoned waits until every re-creation is merged. The sweep counts then
// hold what the judging pass would have counted. False when the candidates
// overflowed (the sweep counts are untouched then); a read error is the
// answer.
io_conveyor::IoResult<bool> recreation_and_judging(const CountCall& call, const LogPassContext& ctx,
                                      const LogPassPlan& plan, LiveEdgeMap& map, Tasks& sweeps) {
  const std::vector<LogPassRange>& parts = plan.parts;
  struct Waiting {
    uint64_t source;
    uint64_t dst;
    uint64_t offset;
  };
  struct Slot {
    VersionTable table;
    std::vector<uint64_t> dead;  // destinations of edges dead by their own tombstone
    std::vector<Waiting> waiting;
    std::optional<io_conveyor::IoError> read_error;
  };
  std::vector<Slot> slots(parts.size());
  std::atomic<uint64_t> held{0};
  std::atomic<bool> overflow{false};
  const LiveEdgeMap& judged = map;
  log_pass_run_plan(ctx, plan, [&](size_t i) {
    Slot& slot = slots[i];
    auto visit = [&](const uint8_t* c, uint64_t o) {
      judged.note_recreation(slot.table, c, o);
      if (!is_edge_container(c) || read_u64(c + 32) != call.rel) return;
      switch (judged.edge_liveness_by_tombstones(c, o)) {
        case LiveEdgeMap::EdgeLiveness::kLive: return;
        case LiveEdgeMap::EdgeLiveness::kDead: slot.dead.push_back(read_u64(c + 24)); break;
        case LiveEdgeMap::EdgeLiveness::kBySource: slot.waiting.push_back({read_u64(c + 16), read_u64(c + 24), o}); break;
      }
      if (held.fetch_add(1, std::memory_order_relaxed) >= kJudgedLater) overflow.store(true, std::memory_order_relaxed);
      if (overflow.load(std::memory_order_relaxed)) {
        std::vector<uint64_t>().swap(slot.dead);
        std::vector<Waiting>().swap(slot.waiting);
      }
    };
    if (io_conveyor::IoStatus st = log_pass_read(ctx, parts[i], visit); !st.ok()) slot.read_error = st.error();
  });
  for (Slot& s : slots) {
    if (s.read_error) return *s.read_error;
  }
  for (Slot& s : slots) map.merge_recreations(std::move(s.table));
  if (overflow.load()) return false;
  for (size_t i = 0; i < slots.size(); ++i) {
    for (uint64_t dst : slots[i].dead) sweeps[i]->subtract(dst, 1);
    for (const Waiting& w : slots[i].waiting) {
      if (!map.source_keeps_edge(w.source, w.offset)) sweeps[i]->subtract(w.dst, 1);
    }
  }
  return true;
}

// recreation_and_judging told from the sweep's collections instead of a
// second read: every task's node-like versions noted and merged as the
// re-creation pass notes and merges them, then every collected edge judged
// as that pass judges it, and the dead ones taken back from the task's
// sweep in the same order. False when the candidates overflow as they would
// there (the sweep counts are untouched; the re-creations are merged).
bool judge_collected(const LogPassContext& ctx, LiveEdgeMap& map, Tasks& sweeps) {
  const size_t n = sweeps.size();
  const LiveEdgeMap& judged = map;
  std::vector<VersionTable> tables(n);
  log_pass_run(ctx, n, [&](size_t i) {
    sweeps[i]->swept->for_each_node([&](const SweptEdges::Node& v) {
      judged.note_recreation(tables[i], v.id, SweptEdges::version_of(v.version));
    });
  });
  for (VersionTable& t : tables) map.merge_recreations(std::move(t));
  struct Slot {
    std::vector<uint64_t> dead;       // by their own tombstone
    std::vector<uint64_t> by_source;  // by their source's
  };
  std::vector<Slot> slots(n);
  std::atomic<uint64_t> held{0};
  std::atomic<bool> overflow{false};
  log_pass_run(ctx, n, [&](size_t i) {
    Slot& slot = slots[i];
    sweeps[i]->swept->for_each_edge([&](const SweptEdges::Edge& e) {
      if (overflow.load(std::memory_order_relaxed)) return;
      const IdVersion v = SweptEdges::version_of(e.version);
      switch (judged.edge_liveness_by_tombstones(e.id, e.source, v)) {
        case LiveEdgeMap::EdgeLiveness::kLive: return;
        case LiveEdgeMap::EdgeLiveness::kDead: slot.dead.push_back(e.dst); break;
        case LiveEdgeMap::EdgeLiveness::kBySource:
          if (!judged.source_keeps_edge(e.source, v.offset)) slot.by_source.push_back(e.dst);
          break;
      }
      if (held.fetch_add(1, std::memory_order_relaxed) >= kJudgedLater) overflow.store(true, std::memory_order_relaxed);
    });
    sweeps[i]->swept.reset();
  });
  if (overflow.load()) return false;
  for (size_t i = 0; i < n; ++i) {
    for (uint64_t dst : slots[i].dead) sweeps[i]->subtract(dst, 1);
    for (uint64_t dst : slots[i].by_source) sweeps[i]->subtract(dst, 1);
  }
  return true;
}

// The ranges cut into pieces so that every worker reads one, each piece's
// maps charged on a guard of the same cap (the memory stays bounded), and
// the allowance then charged as the ranges' tasks would have charged it.
// None when the answer cannot be told from the pieces (a piece refused by
// the guard or over the tombstone limit, a pass-1 refusal with tombstones in
// the log): the ranges are read again, one task each.
// sizes_last: when the sweep collected its destinations, the charges of its
// ranges' maps are told from the final tally (which counts each range as
// collected beside what the judging leaves) instead of a tally of their own
// before the tombstones merge: those charges only add to the peak the
// tombstone sets reach on top of them, so they are made once the figure is
// known; where they would have been refused, `again` is set and none is
// answered, so the call is counted again in the plain order once this one's
// sets are gone.
// one_read: where the cap leaves room for them, the sweep also keeps what
// judging its edges needs (SweptEdges), and with tombstones in the log the
// re-creations and the judging are told from it instead of a second read;
// the answer, the peak and every refusal are those of the second read.
std::optional<io_conveyor::IoResult<EdgeDstAnswer>> count_by_pieces(const CountCall& call, uint64_t piece_mib,
                                                                    bool sizes_last, bool one_read, bool& again) {
  auto allowance = std::make_shared<MemoryAllowance>(kEdgeCountTag, call.cap);
  EdgeDstAnswer answer;
  answer.stats[1] = call.end;
  auto guard = std::make_shared<MemoryAllowance>(kEdgeCountTag, call.cap);
  Tasks tasks;
  LogPassPlan swept;
  std::vector<size_t> ends;
  uint64_t t0 = now_ns();
  run_pass(call, piece_mib, [&](const LogPassContext& ctx, const LogPassPlan& plan, const std::vector<size_t>& range_ends) {
    const std::vector<LogPassRange>& parts = plan.parts;
    swept = plan;
    ends = range_ends;
    const unsigned bits = scatter_bits(call.end, call.cap, parts.size());
    // Without a tombstone the collections are written for nothing, which
    // cost a sixth of the call: they are kept only where the store counted
    // an id tombstone (edge tombstones and an inexact count can hide some,
    // and such a log is read again, as before).
    const bool tombstoned = call.engine.store->tombstone_count.load(std::memory_order_relaxed) != 0;
    const uint64_t room =
        one_read && tombstoned && call.siblings == 0 ? swept_room(call.end, call.cap, parts.size(), bits) : 0;
    auto swept_guard = room == 0 ? nullptr : std::make_shared<MemoryAllowance>(kEdgeCountTag, room);
    for (size_t i = 0; i < parts.size(); ++i) {
      tasks.push_back(std::make_unique<EdgeDstCountTask>(guard));
      tasks.back()->tombs.emplace(kLabel, guard);
      if (bits != 0) tasks.back()->scatter.emplace(bits, guard);
      if (swept_guard) tasks.back()->swept.emplace(swept_guard);
    }
    log_pass_run_plan(ctx, plan, [&](size_t i) { sweep_part(call, ctx, parts[i], *tasks[i]); });
  });
  answer.stats[6] = now_ns() - t0;
  if (auto e = first_read_error(tasks)) return io_conveyor::IoResult<EdgeDstAnswer>(*e);
  bool tombstones = false;
  bool scattered = false;
  for (const auto& t : tasks) {
    if (t->error || (t->scatter && t->scatter->refused())) return std::nullopt;
    tombstones = tombstones || t->tombs->has_tombstones();
    scattered = scattered || t->scatter.has_value();
  }
  answer.stats[0] = 1;
  bool collected_whole = true;
  for (const auto& t : tasks) {
    collected_whole = collected_whole && tombstones && t->swept && !t->swept->refused();
  }
  if (!collected_whole) {
    for (auto& t : tasks) t->swept.reset();
  }
  if (!tombstones) {
    DstTally tally;
    if (scattered) {
      std::vector<const DstScatter*> collected;
      for (const auto& t : tasks) collected.push_back(&*t->scatter);
      tally = dst_tally_scattered(collected, ends, tasks.size());
    } else {
      tally = dst_tally(tasks, ends, tasks.size(), true);
    }
    tasks.clear();
    RangeCharges ranges = charge_ranges(allowance, tally);
    if (ranges.refusal) return io_conveyor::IoResult<EdgeDstAnswer>(*ranges.refusal);
    return finish_pieces(std::move(answer), std::move(tally), ends, ranges, allowance);
  }

  std::vector<const DstScatter*> collected;
  for (const auto& t : tasks) {
    if (t->scatter) collected.push_back(&*t->scatter);
  }
  const bool later = sizes_last && scattered && call.siblings == 0;
  auto plain_order = [&]() -> std::optional<io_conveyor::IoResult<EdgeDstAnswer>> {
    again = true;
    return std::nullopt;
  };
  // The sweep's charges: each range's map and tombstone set, built from its
  // pieces. Without a refusal the order of the charges does not matter (they
  // only grow), so a refusal is left to the ranges.
  std::optional<LiveEdgeMap> merged;
  uint64_t tomb_peak = 0;
  {
    std::optional<RangeCharges> sweeps;
    if (!later) {
      DstTally sizes;
      sizes.group_distinct = scattered ? dst_tally_scattered(collected, ends, tasks.size(), {}, false).group_distinct
                                       : range_distinct(tasks, ends);
      sweeps = charge_ranges(allowance, sizes);
      if (sweeps->refusal) return std::nullopt;
    }
    std::vector<std::optional<LiveEdgeMap>> range_tombs(ends.size());
    size_t k = 0;
    for (size_t g = 0; g < ends.size(); ++g) {
      LiveEdgeMap& m = range_tombs[g].emplace(kLabel, allowance);
      for (; k < ends[g]; ++k) {
        LiveEdgeMap& piece = *tasks[k]->tombs;
        if (!piece.has_tombstones()) continue;
        if (!m.has_tombstones()) {
          if (!m.adopt_tombstones(call.subject, piece).ok()) return later ? plain_order() : std::nullopt;
          continue;
        }
        for (const auto& [id, v] : piece.tomb_versions()) {
          if (!m.note_tombstone(call.subject, id, v.generation, v.offset).ok()) return later ? plain_order() : std::nullopt;
        }
      }
    }
    for (auto& t : tasks) t->tombs.reset();
    merged.emplace(kLabel, allowance);
    std::vector<std::optional<LiveEdgeMap>*> maps;
    for (auto& m : range_tombs) maps.push_back(&m);
    if (io_conveyor::IoStatus st = merge_tomb_maps(maps, *merged, call.subject); !st.ok()) {
      if (later) return plain_order();
      return io_conveyor::IoResult<EdgeDstAnswer>(st.error());
    }
    // Nothing else was held: the tombstone sets' own peak.
    tomb_peak = allowance->peak();
  }
  // The sweep's maps charged after the fact: refused (the plain order would
  // have refused them, or a tombstone set on top of them) the call is
  // counted again in that order; else the allowance reaches for a moment the
  // peak the maps and the tombstone sets made together.
  auto sweep_fits = [&](const std::vector<uint64_t>& distinct) {
    auto scratch = std::make_shared<MemoryAllowance>(kEdgeCountTag, UINT64_MAX);
    DstTally sizes;
    sizes.group_distinct = distinct;
    const RangeCharges maps = charge_ranges(scratch, sizes);
    const uint64_t swept = scratch->held();
    if (swept > call.cap || tomb_peak > call.cap - swept) return false;
    AllowanceHold top(allowance);
    const uint64_t held = allowance->held();
    return swept + tomb_peak <= held || top.charge(swept + tomb_peak - held, "the sweep's maps").ok();
  };
  merged->seal();
  answer.stats[0] = 3;
  answer.stats[4] = merged->tomb_versions().size();

  // Pass 2: the re-insertions of the tombstoned ids. The tables are merged
  // newest version first, so pieces give what the ranges give. Over the
  // sweep's own pieces (no sibling share to change them), the judging pass
  // is folded in when the guard also holds the tombstone set beside the
  // sweep counts it keeps.
  t0 = now_ns();
  bool judged = false;
  io_conveyor::IoStatus recreated;
  AllowanceHold tomb_guard(guard);
  const bool fold = call.siblings == 0 && tomb_guard.charge(merged->charged_bytes(), "the tombstone set").ok();
  if (!fold) {
    for (auto& t : tasks) t->swept.reset();
  }
  run_pass(call, piece_mib, [&](const LogPassContext& ctx, const LogPassPlan& plan, const std::vector<size_t>&) {
    if (fold && collected_whole) {
      judged = judge_collected(ctx, *merged, tasks);
      return;
    }
    if (fold && plan.parts == swept.parts) {
      io_conveyor::IoResult<bool> r = recreation_and_judging(call, ctx, plan, *merged, tasks);
      if (!r.ok()) {
        recreated = r.error();
      } else {
        judged = r.value();
      }
      return;
    }
    recreated = recreation_pass(ctx, plan, *merged);
  });
  answer.stats[7] = now_ns() - t0;
  if (!recreated.ok()) return io_conveyor::IoResult<EdgeDstAnswer>(recreated.error());

  t0 = now_ns();
  if (!judged) {
    if (later && !sweep_fits(dst_tally_scattered(collected, ends, tasks.size(), {}, false).group_distinct)) {
      return plain_order();
    }
    // Pass 3: only the live edges of the relation counted.
    tasks.clear();
    tomb_guard.release();
    auto judged_guard = std::make_shared<MemoryAllowance>(kEdgeCountTag, call.cap);
    run_pass(call, piece_mib, [&](const LogPassContext& ctx, const LogPassPlan& plan, const std::vector<size_t>& range_ends) {
      const std::vector<LogPassRange>& parts = plan.parts;
      ends = range_ends;
      for (size_t i = 0; i < parts.size(); ++i) tasks.push_back(std::make_unique<EdgeDstCountTask>(judged_guard));
      log_pass_run_plan(ctx, plan, [&](size_t i) { judge_part(call, *merged, ctx, parts[i], *tasks[i]); });
    });
    if (auto e = first_read_error(tasks)) return io_conveyor::IoResult<EdgeDstAnswer>(*e);
    for (const auto& t : tasks) {
      if (t->error) return std::nullopt;
    }
  }
  answer.stats[8] = now_ns() - t0;
  DstTally tally;
  if (judged && scattered) {
    std::vector<const std::vector<uint64_t>*> taken;
    for (const auto& t : tasks) taken.push_back(&t->taken_back());
    tally = dst_tally_scattered(collected, ends, tasks.size(), taken);
    if (later && !sweep_fits(tally.swept_distinct)) return plain_order();
  } else {
    tally = dst_tally(tasks, ends, tasks.size(), true);
  }
  tasks.clear();
  RangeCharges ranges = charge_ranges(allowance, tally);
  if (ranges.refusal) return io_conveyor::IoResult<EdgeDstAnswer>(*ranges.refusal);
  merged.reset();
  return finish_pieces(std::move(answer), std::move(tally), ends, ranges, allowance);
}

}  // namespace

io_conveyor::IoResult<EdgeDstAnswer> edge_dst_counts(store::ShardEngine& engine, uint64_t rel, uint64_t width, uint64_t cap,
                                        uint64_t siblings, uint64_t piece_mib, bool one_read) {
  width = std::max<uint64_t>(width, 1);
  store::LiveIndex& live = engine.store->live;
  if (live.ring() != nullptr && live.ring()->unapplied() > 0) live.catch_up();
  const uint64_t end = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
  const store::LiveSnapshotRef relocated = live.snapshot();
  const CountCall call{engine, rel, width, cap, siblings, end, engine.path, relocated.get(), engine.pages()};
  if (piece_mib != 0) {
    bool again = false;
    if (auto pieced = count_by_pieces(call, piece_mib, true, one_read, again)) return std::move(*pieced);
    if (again) {
      if (auto pieced = count_by_pieces(call, piece_mib, false, one_read, again)) return std::move(*pieced);
    }
  }
  return count_by_ranges(call);
}

}  // namespace orvane_engine::scan
