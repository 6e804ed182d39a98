#include "orvane_engine/src/vectors/knn_link.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>

#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/vectors/knn_index.hpp"
#include "orvane_engine/src/vectors/l2_distance.hpp"
#include "orvane_engine/src/vectors/l2_lanes.hpp"
#include "orvane_engine/src/vectors/knn_query_cache.hpp"
#include "orvane_engine/src/vectors/vector_layout.hpp"

namespace orvane_engine::vectors {

namespace {

constexpr uint64_t kBuildEf = 200;
constexpr const char* kNotVector = "not_a_vector_of_width_d";
constexpr const char* kSlotHeld = "knn_slot_held";
constexpr const char* kNodeZero = "knn_node_zero_is_the_entry_set";
constexpr const char* kIdTooLarge = "knn_id_past_2^60";

std::string width_text(uint64_t d, bool grid, const char* label, uint64_t q, uint64_t given, bool query) {
  const uint64_t bound = grid ? kKnnGridMaxDims : kKnnPieceMaxDims;
  const std::string why =
      grid ? "the index over grid vectors holds vectors of 1..=" + std::to_string(bound) +
                 " components (the wide door's maximum, vgrid::WIDE_MAX_DIMS)"
           : "the index over layout-1 pieces holds vectors of 1..=" + std::to_string(bound) +
                 " components (its cells live in the spare piece ids 12..15, which a wider vector's pieces occupy)";
  if (!query) return std::string(label) + "d=" + std::to_string(d) + "; " + why;
  return std::string(label) + "d=" + std::to_string(d) + " (1..=" + std::to_string(bound) + ": " + why +
         "), q=" + std::to_string(q) + ", " + std::to_string(given) + " f32 given";
}

// The in-memory entry set and its distance matrix.
class Entries {
 public:
  explicit Entries(uint64_t d) : d_(d) {}
  bool empty() const { return xs_.empty(); }
  const std::vector<uint64_t>& ids() const { return ids_; }
  void add(uint64_t id, const std::vector<float>& x) { append(id, x, distances(x)); }
  // Offers v; true when the entry ids changed.
  bool offer(uint64_t id, const std::vector<float>& x) {
    const size_t n = xs_.size();
    const std::vector<float> b = distances(x);
    float c = INFINITY;
    for (size_t i = 0; i < n; ++i) {
      if (!std::isnan(b[i]) && b[i] < c) c = b[i];
    }
    float g = INFINITY;
    size_t idx = 0;
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        const float m = matrix_[i][j];
        if (!std::isnan(m) && m < g) {
          g = m;
          idx = j;
        }
      }
    }
    if (n == 0) return append(id, x, b), true;
    if (n == 1) return c > 0.0f ? (append(id, x, b), true) : false;
    if (n < kKnnMaxEntries) {
      const float quarter = 0.25f * g;
      return c > quarter ? (append(id, x, b), true) : false;
    }
    if (!(c > g)) return false;
    ids_[idx] = id;
    xs_[idx] = x;
    for (size_t i = 0; i < n; ++i) matrix_[idx][i] = matrix_[i][idx] = b[i];
    matrix_[idx][idx] = 0.0f;
    return true;
  }

 private:
  std::vector<float> distances(const std::vector<float>& x) const {
    std::vector<const float*> rows;
    for (const std::vector<float>& e : xs_) rows.push_back(e.data());
    std::vector<float> b(rows.size());
    if (!rows.empty()) l2_distances_rows_many(x.data(), rows.data(), rows.size(), d_, b.data());
    return b;
  }
  void append(uint64_t id, const std::vector<float>& x, const std::vector<float>& b) {
    ids_.push_back(id);
    xs_.push_back(x);
    for (size_t i = 0; i < b.size(); ++i) matrix_[i].push_back(b[i]);
    std::vector<float> row = b;
    row.push_back(0.0f);
    matrix_.push_back(std::move(row));
  }
  uint64_t d_;
  std::vector<uint64_t> ids_;
  std::vector<std::vector<float>> xs_;
  std::vector<std::vector<float>> matrix_;
};

struct Cand {
  Candidate at;
  const float* x;
};

// At most 16 of the candidates (indexes into them), each kept unless a
// selected one lies at or within its distance; the pruned fill what is
// left, in the order they were pruned.
//
// One distance is one chain of fused multiply-adds, so a pass over sixteen
// vectors costs about what one costs. The candidates go sixteen at a time:
// the distances of a block to the j-th selected are worked out in one pass,
// the first time a candidate of the block needs them (a candidate stops at
// its first dominating selected, as the test runs in selection order).
void select_neighbours(std::span<const Cand> cands, uint64_t d, std::vector<uint32_t>& chosen) {
  chosen.clear();
  std::vector<uint32_t> pruned;
  const float* selected[kKnnMaxLinks];
  size_t held = 0;
  for (size_t from = 0; from < cands.size() && held < kKnnMaxLinks; from += kL2Lanes) {
    const size_t here = std::min<size_t>(kL2Lanes, cands.size() - from);
    const float* rows[kL2Lanes];
    for (size_t i = 0; i < here; ++i) rows[i] = cands[from + i].x;
    float to[kKnnMaxLinks][kL2Lanes];
    size_t passes = 0;  // to[j] holds the block's distances to selected j for j < passes
    for (size_t i = 0; i < here && held < kKnnMaxLinks; ++i) {
      const Cand& c = cands[from + i];
      bool dominated = false;
      if (here <= 2) {
        // A short block: the candidate's distances to the selected instead,
        // sixteen a pass.
        float between[kL2Lanes];
        for (size_t j0 = 0; j0 < held && !dominated; j0 += kL2Lanes) {
          const size_t n = std::min<size_t>(kL2Lanes, held - j0);
          l2_distances_rows_many(c.x, selected + j0, n, d, between);
          for (size_t j = 0; j < n && !dominated; ++j) dominated = !(between[j] > c.at.distance);
        }
      }
      for (size_t j = 0; here > 2 && j < held; ++j) {
        if (j == passes) l2_distances_rows_many(selected[passes++], rows, here, d, to[j]);
        if (!(to[j][i] > c.at.distance)) {
          dominated = true;
          break;
        }
      }
      const auto k = static_cast<uint32_t>(from + i);
      if (dominated) {
        pruned.push_back(k);
      } else {
        chosen.push_back(k);
        selected[held++] = c.x;
      }
    }
  }
  for (size_t i = 0; chosen.size() < kKnnMaxLinks && i < pruned.size(); ++i) chosen.push_back(pruned[i]);
}

// The link back from a chosen neighbour u to the new node v, worked out
// against the pending lists as they stood at one step of the build.
struct LinkBack {
  enum class Kind : uint8_t { kPass, kHeld, kSame, kSet };
  uint64_t u = 0;
  const KnnNode* record = nullptr;  // u's as the walk read it
  uint64_t stamp_seen = 0;          // u's pending list's stamp then (0: none)
  Kind kind = Kind::kPass;
  KnnPendingList list;  // kSet: u's new list (its generation: u's as read)
  uint64_t reads = 0;   // of the nodes read when u's list overflowed
};

void work_link_back(const KnnSource& src, const KnnPending& pending, uint64_t v, LinkBack& lb, KnnOwned& owned,
                    KnnWalkTrace* trace) {
  std::array<uint64_t, kKnnMaxLinks + 1> l{};
  size_t n = 0;
  lb.reads = 0;
  if (const KnnPendingList* p = pending.find(lb.u)) {
    lb.stamp_seen = p->stamp;
    lb.list.generation = p->generation;
    for (const uint64_t m : p->list()) l[n++] = m;
  } else {
    lb.stamp_seen = 0;
    if (lb.record == nullptr) {
      lb.kind = LinkBack::Kind::kPass;
      return;
    }
    if (lb.record->held) {
      lb.kind = LinkBack::Kind::kHeld;
      return;
    }
    lb.list.generation = lb.record->generation;
    for (const uint64_t m : lb.record->neighbours) l[n++] = m;
  }
  if (std::find(l.begin(), l.begin() + static_cast<long>(n), v) != l.begin() + static_cast<long>(n)) {
    lb.kind = LinkBack::Kind::kSame;
    return;
  }
  l[n++] = v;
  if (n <= kKnnMaxLinks) {
    lb.kind = LinkBack::Kind::kSet;
    lb.list.count = static_cast<uint32_t>(n);
    std::copy(l.begin(), l.begin() + static_cast<long>(n), lb.list.ids.begin());
    return;
  }
  // Overflow: u and its 17 candidates in one read; u keeps the best 16.
  std::array<uint64_t, kKnnMaxLinks + 2> batch{};
  batch[0] = lb.u;
  std::copy(l.begin(), l.end(), batch.begin() + 1);
  std::vector<const KnnNode*> read;
  knn_nodes_view(src, batch, lb.reads, owned, read, trace);
  if (!read[0]->vector) {
    lb.kind = LinkBack::Kind::kSame;
    return;
  }
  const float* rows[kKnnMaxLinks + 1];
  uint64_t which[kKnnMaxLinks + 1];
  size_t whole = 0;
  for (size_t i = 1; i < batch.size(); ++i) {
    if (!read[i]->vector) continue;
    rows[whole] = read[i]->vector->data();
    which[whole++] = batch[i];
  }
  float dist[kKnnMaxLinks + 1];
  if (whole > 0) l2_distances_rows_many(read[0]->vector->data(), rows, whole, src.d, dist);
  std::vector<Cand> relink;
  for (size_t i = 0; i < whole; ++i) relink.push_back({{dist[i], which[i]}, rows[i]});
  std::sort(relink.begin(), relink.end(), [](const Cand& a, const Cand& c) { return candidate_before(a.at, c.at); });
  std::vector<uint32_t> chosen;
  select_neighbours(relink, src.d, chosen);
  lb.kind = LinkBack::Kind::kSet;
  lb.list.count = static_cast<uint32_t>(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) lb.list.ids[i] = relink[chosen[i]].at.id;
}

// One id's walk and all that follows from it, worked out against the build
// as it stood after `snapshot` of its ids: whether it still holds is
// checked when the id's turn comes, and it is worked out again if not.
struct Step {
  bool ready = false;
  uint64_t snapshot = 0;
  const KnnNode* node = nullptr;  // the id's own node
  bool walked = false;
  uint64_t walk_reads = 0;
  std::vector<uint64_t> chosen;
  std::vector<LinkBack> backs;  // one per chosen neighbour, in order
  KnnWalkTrace trace;
  KnnOwned owned;
};

// The state of one shard's build: its entry set, pending lists and the
// steps of the ids next in line.
struct ShardBuild {
  store::ShardEngine* engine = nullptr;
  std::span<const uint64_t> ids;
  uint64_t d = 0;
  std::span<store::ShardEngine* const> grid;
  std::optional<std::string> failure;
  KnnEntrySet stored;
  KnnNodeCache cache;
  Entries entries{0};
  uint64_t entries_stamp = 0;  // the step that last changed the entry ids
  KnnPending pending;
  size_t next = 0;          // ids[0..next) are done
  std::deque<Step> window;  // the steps of ids[next..]
  std::vector<uint8_t> out;
  std::vector<std::pair<uint64_t, std::string>> refusals;
  KnnLinkCounts counts;

  KnnSource source(bool frozen) { return KnnSource{*engine, d, grid, &cache, frozen}; }
  bool done() const { return failure.has_value() || next == ids.size(); }
};

bool id_refused_early(uint64_t v) { return v == 0 || v >= kPieceIdLimit; }

// Works out the step of ids[at] against the build as it stands; reads only.
void work_step(ShardBuild& b, size_t at, Step& s, bool frozen) {
  s = Step{};
  s.snapshot = b.next;
  const uint64_t v = b.ids[at];
  s.ready = true;
  if (id_refused_early(v)) return;
  const KnnSource src = b.source(frozen);
  KnnWalkTrace* trace = frozen ? &s.trace : nullptr;
  {
    const uint64_t one[1] = {v};
    uint64_t unused = 0;
    std::vector<const KnnNode*> got;
    knn_nodes_view(src, one, unused, s.owned, got, trace);
    s.node = got[0];
  }
  const KnnNode& node = *s.node;
  if (!node.vector || node.held || node.generation != 0) return;
  if (b.pending.find(v) != nullptr || b.entries.empty()) return;
  uint64_t unreadable = 0;
  s.trace.expanded.clear();
  const std::vector<KnnScored> walked =
      knn_walk(src, node.vector->data(), kBuildEf, b.entries.ids(), &b.pending, s.walk_reads, unreadable, s.owned,
               &s.trace);
  s.walked = true;
  std::vector<Cand> cands;
  std::vector<const KnnNode*> records;
  for (const KnnScored& w : walked) {
    if (w.at.id == v || w.record == nullptr || !w.record->vector) continue;
    cands.push_back({w.at, w.record->vector->data()});
    records.push_back(w.record);
  }
  std::vector<uint32_t> chosen;
  select_neighbours(cands, b.d, chosen);
  for (const uint32_t k : chosen) {
    s.chosen.push_back(cands[k].at.id);
    LinkBack lb;
    lb.u = cands[k].at.id;
    lb.record = records[k];
    work_link_back(src, b.pending, v, lb, s.owned, trace);
    s.backs.push_back(std::move(lb));
  }
}

uint64_t stamp_of(const KnnPending& pending, uint64_t id) {
  const KnnPendingList* p = pending.find(id);
  return p == nullptr ? 0 : p->stamp;
}

// Whether a walk worked out after `snapshot` ids would go the same way now:
// the entry ids and every list it followed are as they were then.
bool walk_holds(const ShardBuild& b, const Step& s) {
  if (b.entries_stamp > s.snapshot) return false;
  for (const uint64_t c : s.trace.expanded) {
    if (stamp_of(b.pending, c) > s.snapshot) return false;
  }
  return true;
}

// Keeps the nodes a step read past the frozen cache.
void adopt_reads(ShardBuild& b, Step& s) {
  if (s.trace.fresh.empty()) return;
  b.cache.adopt(s.owned, s.trace.fresh_ids, s.trace.fresh, b.d);
  s.trace.fresh_ids.clear();
  s.trace.fresh.clear();
}

void set_pending(ShardBuild& b, uint64_t id, const KnnPendingList& list, uint64_t stamp) {
  auto [p, fresh] = b.pending.add(id, list);
  const uint32_t generation = fresh ? list.generation : p->generation;
  *p = list;
  p->generation = generation;
  p->stamp = stamp;
}

// Node reads the id's turn counts: its own node, unless refused before.
uint64_t own_reads(const ShardBuild& b, uint64_t v) {
  return id_refused_early(v) ? 0 : knn_node_reads(b.d, !b.grid.empty());
}

// Whether the id at the front can be taken with its step as worked out:
// a step that did not walk holds while the reason it did not still stands.
bool step_holds(const ShardBuild& b, size_t at, const Step& s) {
  if (!s.ready) return false;
  const uint64_t v = b.ids[at];
  if (id_refused_early(v) || !s.node->vector || s.node->held || s.node->generation != 0) return true;
  if (b.pending.find(v) != nullptr || b.entries.empty()) return true;
  return s.walked && walk_holds(b, s);
}

// Takes the id at the front of the line with its step. False (nothing
// taken) when its step is not worked out or no longer holds.
bool finish_front(ShardBuild& b) {
  Step& s = b.window.front();
  if (!step_holds(b, b.next, s)) return false;
  const uint64_t v = b.ids[b.next];
  const uint64_t stamp = b.next + 1;
  if (v == 0) {
    b.refusals.emplace_back(v, kNodeZero);
    return true;
  }
  if (v >= kPieceIdLimit) {
    b.refusals.emplace_back(v, kIdTooLarge);
    return true;
  }
  const KnnNode& node = *s.node;
  if (!node.vector) {
    b.refusals.emplace_back(v, kNotVector);
    return true;
  }
  if (node.held) {
    b.refusals.emplace_back(v, kSlotHeld);
    return true;
  }
  if (node.generation != 0 || b.pending.find(v) != nullptr) {
    ++b.counts.already;
    return true;
  }
  const std::vector<float>& x = *node.vector;
  if (b.entries.empty()) {
    if (b.entries.offer(v, x)) b.entries_stamp = stamp;
    set_pending(b, v, KnnPendingList{}, stamp);
    ++b.counts.linked;
    return true;
  }
  b.counts.reads += s.walk_reads;
  const KnnSource src = b.source(false);
  for (LinkBack& lb : s.backs) {
    if (stamp_of(b.pending, lb.u) != lb.stamp_seen) work_link_back(src, b.pending, v, lb, s.owned, nullptr);
    b.counts.reads += lb.reads;
    switch (lb.kind) {
      case LinkBack::Kind::kPass:
      case LinkBack::Kind::kSame: break;
      case LinkBack::Kind::kHeld: b.refusals.emplace_back(lb.u, kSlotHeld); break;
      case LinkBack::Kind::kSet: set_pending(b, lb.u, lb.list, stamp); break;
    }
  }
  KnnPendingList mine;
  mine.count = static_cast<uint32_t>(s.chosen.size());
  std::copy(s.chosen.begin(), s.chosen.end(), mine.ids.begin());
  set_pending(b, v, mine, stamp);
  ++b.counts.linked;
  if (b.entries.offer(v, x)) b.entries_stamp = stamp;
  return true;
}

// Takes ids from the front while their steps hold; answers how many.
size_t finish_steps(ShardBuild& b) {
  size_t taken = 0;
  for (Step& s : b.window) adopt_reads(b, s);
  while (!b.window.empty() && finish_front(b)) {
    b.counts.reads += own_reads(b, b.ids[b.next]);
    b.window.pop_front();
    ++b.next;
    ++taken;
  }
  return taken;
}

void write_out(ShardBuild& b) {
  const std::vector<uint64_t>& now = b.entries.ids();
  for (uint64_t g = 0; g < 4; ++g) {
    if (now.size() <= 4 * g) break;
    const std::vector<uint64_t> group(now.begin() + static_cast<long>(4 * g),
                                      now.begin() + static_cast<long>(std::min<size_t>(now.size(), 4 * g + 4)));
    if (group == b.stored.groups[g]) continue;
    knn_container(b.out, kKnnFirstEntryId + g, b.stored.generations[g] + 1, kMagicKnnEntry, group);
  }
  std::vector<std::pair<uint64_t, const KnnPendingList*>> written;
  written.reserve(b.pending.size());
  b.pending.each([&](uint64_t id, const KnnPendingList& l) { written.emplace_back(id, &l); });
  std::sort(written.begin(), written.end());
  std::vector<uint64_t> input(b.ids.begin(), b.ids.end());
  std::sort(input.begin(), input.end());
  for (const auto& [v, l] : written) {
    const std::span<const uint64_t> list = l->list();
    const uint32_t gen = l->generation + 1;
    for (uint64_t c = 0; c < 4; ++c) {
      const size_t from = std::min<size_t>(list.size(), 4 * c);
      const size_t to = std::min<size_t>(list.size(), 4 * c + 4);
      knn_container(b.out, 16 * v + 12 + c, gen, kMagicKnnAdj, list.subspan(from, to - from));
    }
    if (!std::binary_search(input.begin(), input.end(), v)) ++b.counts.rewired;
  }
}

// The width check, the entry set and the in-memory entries: what a build
// needs before its first id.
void start_build(ShardBuild& b) {
  const uint64_t bound = b.grid.empty() ? kKnnPieceMaxDims : kKnnGridMaxDims;
  if (b.d == 0 || b.d > bound) {
    b.failure = width_text(b.d, !b.grid.empty(), "knn_width: ", 0, 0, false);
    return;
  }
  b.stored = knn_entry_set_read(*b.engine);
  if (b.stored.held) {
    b.failure = "knn_entry_held: an entry-set id (12..=15) holds a container that is not the index's entry set";
    return;
  }
  b.entries = Entries(b.d);
  const KnnSource src = b.source(false);
  const std::vector<KnnNode> nodes = knn_nodes_read(src, b.stored.ids, b.counts.reads);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].vector) b.entries.add(b.stored.ids[i], *nodes[i].vector);
  }
}

// The first failed shard's text, else every shard's answer in engine order.
base::Result<KnnLinkAnswer> gather(std::span<store::ShardEngine* const> engines,
                                   std::vector<std::unique_ptr<ShardBuild>>& builds) {
  for (const auto& b : builds) {
    if (b && b->failure) return base::error(*b->failure);
  }
  KnnLinkAnswer answer;
  answer.containers.resize(engines.size());
  for (size_t s = 0; s < engines.size(); ++s) {
    if (!builds[s]) continue;
    ShardBuild& b = *builds[s];
    answer.containers[s] = std::move(b.out);
    answer.counts.linked += b.counts.linked;
    answer.counts.rewired += b.counts.rewired;
    answer.counts.already += b.counts.already;
    answer.counts.reads += b.counts.reads;
    for (auto& r : b.refusals) answer.refusals.push_back(std::move(r));
  }
  return answer;
}

}  // namespace

std::optional<std::string> knn_grid_refusal(std::span<store::ShardEngine* const> grid) {
  for (store::ShardEngine* g : grid) {
    if (!g->holds_grid_runs) {
      return "knn_grid_not_a_grid_store: " + g->path + " is not a grid store (the hop reads vectors from the grid sibling)";
    }
  }
  return std::nullopt;
}

base::Result<KnnLinkAnswer> knn_link(std::span<store::ShardEngine* const> engines,
                                     std::span<const std::vector<uint64_t>> ids, uint64_t d,
                                     std::span<store::ShardEngine* const> grid) {
  return knn_link_at_width(engines, ids, d, grid, std::max<uint64_t>(runtime::pool_size_once().width, 1));
}

base::Result<KnnLinkAnswer> knn_link_at_width(std::span<store::ShardEngine* const> engines,
                                              std::span<const std::vector<uint64_t>> ids, uint64_t d,
                                              std::span<store::ShardEngine* const> grid, uint64_t width) {
  if (ids.size() != engines.size()) {
    return base::error("knn_link: " + std::to_string(ids.size()) + " id lists for " + std::to_string(engines.size()) +
                       " engines");
  }
  if (auto refused = knn_grid_refusal(grid)) return base::error(*refused);
  std::vector<std::unique_ptr<ShardBuild>> builds(engines.size());
  std::vector<ShardBuild*> active;
  for (size_t s = 0; s < engines.size(); ++s) {
    if (ids[s].empty()) continue;
    builds[s] = std::make_unique<ShardBuild>();
    ShardBuild& b = *builds[s];
    b.engine = engines[s];
    b.ids = ids[s];
    b.d = d;
    b.grid = grid;
    active.push_back(&b);
  }
  if (runtime::on_pool_worker()) width = 1;
  if (width <= active.size()) {
    // No thread to spare: each shard's ids one by one in a task of its own.
    runtime::Tasks tasks;
    for (ShardBuild* b : active) {
      tasks.emplace_back([b] {
        start_build(*b);
        while (!b->done()) {
          if (b->window.empty()) b->window.emplace_back();
          work_step(*b, b->next, b->window.front(), false);
          finish_steps(*b);
        }
        if (!b->failure) write_out(*b);
      });
    }
    runtime::run_scoped(std::move(tasks));
    return gather(engines, builds);
  }
  {
    runtime::Tasks tasks;
    for (ShardBuild* b : active) tasks.emplace_back([b] { start_build(*b); });
    runtime::run_scoped(std::move(tasks));
  }
  // The ids of one shard are linked in list order, each walk seeing the
  // lists the ids before it left. The walks of the next few ids are worked
  // out at once over the pool against the build as it stands; each is taken
  // in its turn only if every list it followed and the entry ids are as its
  // walk found them (else it is walked again), so the answer is the one the
  // ids linked one by one give.
  for (;;) {
    std::vector<ShardBuild*> open;
    for (ShardBuild* b : active) {
      if (!b->done()) open.push_back(b);
    }
    if (open.empty()) break;
    const size_t ahead = runtime::on_pool_worker() ? 1 : std::max<size_t>(1, (width + open.size() - 1) / open.size());
    const bool frozen = ahead > 1;
    runtime::Tasks tasks;
    for (ShardBuild* b : open) {
      const size_t want = std::min(ahead, b->ids.size() - b->next);
      while (b->window.size() < want) b->window.emplace_back();
      for (size_t k = 0; k < b->window.size(); ++k) {
        if (step_holds(*b, b->next + k, b->window[k])) continue;
        tasks.emplace_back([b, k, frozen] { work_step(*b, b->next + k, b->window[k], frozen); });
      }
    }
    runtime::run_scoped(std::move(tasks));
    runtime::Tasks finish;
    for (ShardBuild* b : open) finish.emplace_back([b] { finish_steps(*b); });
    runtime::run_scoped(std::move(finish));
  }
  {
    runtime::Tasks tasks;
    for (ShardBuild* b : active) {
      if (!b->failure) tasks.emplace_back([b] { write_out(*b); });
    }
    runtime::run_scoped(std::move(tasks));
  }
  return gather(engines, builds);
}

base::Result<KnnTopK> knn_top_k(std::span<store::ShardEngine* const> engines, const float* queries, uint64_t count,
                                uint64_t q, uint64_t d, uint64_t k, uint64_t ef,
                                std::span<store::ShardEngine* const> grid) {
  KnnTopK answer;
  answer.lists.resize(q);
  if (q == 0 || k == 0) return answer;
  const uint64_t bound = grid.empty() ? kKnnPieceMaxDims : kKnnGridMaxDims;
  const unsigned __int128 need = static_cast<unsigned __int128>(q) * d;
  if (d == 0 || d > bound || need > count) return base::error(width_text(d, !grid.empty(), "knn_top_k: ", q, count, true));
  std::vector<std::vector<uint64_t>> entry_ids(engines.size());
  for (size_t s = 0; s < engines.size(); ++s) {
    entry_ids[s] = knn_entry_set_read(*engines[s]).ids;
    if (!entry_ids[s].empty()) ++answer.indexed_shards;
  }
  struct Task {
    size_t shard;
    uint64_t query;
    std::vector<Candidate> found;
    uint64_t unreadable = 0;
  };
  std::vector<Task> work;
  for (size_t s = 0; s < engines.size(); ++s) {
    if (entry_ids[s].empty()) continue;
    for (uint64_t j = 0; j < q; ++j) work.push_back({s, j, {}, 0});
  }
  const uint64_t width = std::max(ef, k);
  runtime::Tasks tasks;
  for (size_t t = 0; t < work.size(); ++t) {
    tasks.emplace_back([&, t] {
      Task& w = work[t];
      // Nodes read by earlier queries of an unchanged log answer again.
      const KnnQueryCacheHold hold(*engines[w.shard], d);
      const KnnSource src{*engines[w.shard], d, grid, grid.empty() ? hold.cache() : nullptr};
      uint64_t reads = 0;
      KnnOwned owned;
      const std::vector<KnnScored> got =
          knn_walk(src, queries + w.query * d, width, entry_ids[w.shard], nullptr, reads, w.unreadable, owned);
      for (size_t i = 0; i < got.size() && i < k; ++i) w.found.push_back(got[i].at);
    });
  }
  runtime::run_scoped(std::move(tasks));
  uint64_t unreadable = 0;
  for (const Task& w : work) unreadable += w.unreadable;
  if (unreadable > 0) {
    return base::error("index_unreadable: " + std::to_string(unreadable) +
                       " vector(s) this k-NN index names did not read back whole at d=" + std::to_string(d) + " over " +
                       std::to_string(q) + " quer" + (q == 1 ? "y" : "ies") +
                       "; the answer cannot be judged (their pieces are absent or partial, or they are stored at "
                       "another width); a query without ef scans the stored vectors");
  }
  for (const Task& w : work) {
    auto& l = answer.lists[w.query];
    l.insert(l.end(), w.found.begin(), w.found.end());
  }
  for (auto& l : answer.lists) {
    sort_candidates_by_distance(l);
    if (l.size() > k) l.resize(static_cast<size_t>(k));
  }
  return answer;
}

}  // namespace orvane_engine::vectors
