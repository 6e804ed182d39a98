/*
 * Builds the neighbour index of each shard in memory and returns the containers to store; it also
 * answers nearest-neighbour queries over that index. knn_link gives each shard with ids one task,
 * which loads the entry set, links its ids one after another and then lays out the result. Linking
 * a node walks the index as changed so far, picks diverse neighbours and adds the links back, with
 * altered lists kept in pending until write_out. Nothing is written to the store here, so a
 * failure discards the work of the whole call. knn_top_k runs one walk per shard and query and
 * merges the lists.
 */
#include "orvane_engine/src/vectors/knn_link.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>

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
  // Holds up to 16 starting points for walks, kept apart from each other. ids_, xs_ and matrix_
  // share one index, and matrix_[i][j] is the distance between entries i and j.
  explicit Entries(uint64_t d) : d_(d) {}
  bool empty() const { return xs_.empty(); }
  const std::vector<uint64_t>& ids() const { return ids_; }
  void add(uint64_t id, const std::vector<float>& x) { append(id, x, distances(x)); }
  // Offers v; true when the entry ids changed.
  bool offer(uint64_t id, const std::vector<float>& x) {
    // c is the distance from the newcomer to its nearest entry and g that of the closest pair
    // already in the set; idx is the later of that pair. From 2 to 15 entries a newcomer enters
    // when c is above a quarter of g, and a full set takes it only when c is above g, in place of
    // idx. With g = 8, c = 3 gets into a set of 5 but not into a full one.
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
    // b[idx] was measured to the entry just replaced, and the loop put it on the diagonal, so this
    // line has to come after it.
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
  // b must have been measured before the call, one distance per entry already held: it becomes a
  // new column of the old rows and, with a final 0 for the entry itself, the new row.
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
  // cands must come nearest first, because a candidate is tested only against those selected
  // before it. One at distance 5 is pruned when a selected vector lies 4 or 5 away from it, and
  // kept when all lie farther than 5.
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
          // Written as a negated greater-than so that a tie, or a NaN, counts as dominated.
          for (size_t j = 0; j < n && !dominated; ++j) dominated = !(between[j] > c.at.distance);
        }
      }
      for (size_t j = 0; here > 2 && j < held; ++j) {
        // Only this candidate and the ones after it need the pass: past the
        // block's first eight it covers the last eight alone.
        if (j == passes) {
          // Candidates of a block are handled in rising order, so lanes already passed are not
          // read again. If candidate 9 of 16 is the first to need selected 3, only lanes 8 to 15
          // of to[3] are filled, and lanes 0 to 7 stay unset.
          const size_t lo = i < 8 || here <= 8 ? 0 : 8;
          l2_distances_rows_many(selected[passes++], rows + lo, here - lo, d, to[j] + lo);
        }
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
  // Without this a tight cluster would leave a node with few links.
  for (size_t i = 0; chosen.size() < kKnnMaxLinks && i < pruned.size(); ++i) chosen.push_back(pruned[i]);
}

// The link back from a chosen neighbour u to the new node v.
struct LinkBack {
  // kPass means there is no record to work from, kHeld that a foreign container sits in u's slots,
  // kSame that u's list stays as it is, and kSet that list replaces it.
  enum class Kind : uint8_t { kPass, kHeld, kSame, kSet };
  Kind kind = Kind::kPass;
  KnnPendingList list;  // kSet: u's new list (its generation: u's as read)
};

// u's list is its pending one, else the one its walk record holds.
LinkBack link_back(const KnnSource& src, const KnnPending& pending, uint64_t v, uint64_t u, const KnnNode* record,
                   uint64_t& reads, KnnOwned& owned) {
  LinkBack lb;
  std::array<uint64_t, kKnnMaxLinks + 1> l{};
  size_t n = 0;
  // The pending list goes first, since the record shows u as stored, before the changes of this
  // build.
  if (const KnnPendingList* p = pending.find(u)) {
    lb.list.generation = p->generation;
    for (const uint64_t m : p->list()) l[n++] = m;
  } else {
    if (record == nullptr) return lb;
    if (record->held) {
      lb.kind = LinkBack::Kind::kHeld;
      return lb;
    }
    lb.list.generation = record->generation;
    for (const uint64_t m : record->neighbours) l[n++] = m;
  }
  if (std::find(l.begin(), l.begin() + static_cast<long>(n), v) != l.begin() + static_cast<long>(n)) {
    lb.kind = LinkBack::Kind::kSame;
    return lb;
  }
  l[n++] = v;
  lb.kind = LinkBack::Kind::kSet;
  if (n <= kKnnMaxLinks) {
    lb.list.count = static_cast<uint32_t>(n);
    std::copy(l.begin(), l.begin() + static_cast<long>(n), lb.list.ids.begin());
    return lb;
  }
  // Overflow: u and its 17 candidates in one read; u keeps the best 16.
  std::array<uint64_t, kKnnMaxLinks + 2> batch{};
  batch[0] = u;
  std::copy(l.begin(), l.end(), batch.begin() + 1);
  std::vector<const KnnNode*> read;
  knn_nodes_view(src, batch, reads, owned, read);
  if (!read[0]->vector) {
    lb.kind = LinkBack::Kind::kSame;
    return lb;
  }
  const float* rows[kKnnMaxLinks + 1];
  uint64_t which[kKnnMaxLinks + 1];
  size_t whole = 0;
  for (size_t i = 1; i < batch.size(); ++i) {
    // A neighbour that cannot be read takes no part in the choice and so drops out of u's list.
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
  lb.list.count = static_cast<uint32_t>(chosen.size());
  // v competes like the others and may lose, in which case it links to u but u does not link to
  // it.
  for (size_t i = 0; i < chosen.size(); ++i) lb.list.ids[i] = relink[chosen[i]].at.id;
  return lb;
}

// The state of one shard's build.
struct ShardBuild {
  // One shard's build, touched by a single task until gather reads it. cache holds nodes as stored
  // and pending the lists changed since, so a reader of lists must look at pending first; out,
  // refusals and counts are what gather collects.
  store::ShardEngine* engine = nullptr;
  std::span<const uint64_t> ids;
  uint64_t d = 0;
  std::span<store::ShardEngine* const> grid;
  std::optional<std::string> failure;
  KnnEntrySet stored;
  KnnNodeCache cache;
  Entries entries{0};
  KnnPending pending;
  std::vector<uint8_t> out;
  std::vector<std::pair<uint64_t, std::string>> refusals;
  KnnLinkCounts counts;

  KnnSource source() { return KnnSource{*engine, d, grid, &cache}; }
};

// Sets id's pending list; a node new to the map takes the list's generation.
void set_pending(ShardBuild& b, uint64_t id, const KnnPendingList& list) {
  auto [p, fresh] = b.pending.add(id, list);
  // The generation read from the store has to survive repeated changes: a list read at 3 and
  // changed five times is still written once, as 4.
  const uint32_t generation = fresh ? list.generation : p->generation;
  *p = list;
  p->generation = generation;
}

// Links one id of the list, or refuses it or counts it as already linked.
void link_one(ShardBuild& b, uint64_t v) {
  // The slots of node 0 would be 12 to 15, the ids of the entry set itself.
  if (v == 0) return b.refusals.emplace_back(v, kNodeZero), void();
  // Slot ids reach 16 * v + 15, which no longer fits 64 bits once v is 2^60.
  if (v >= kPieceIdLimit) return b.refusals.emplace_back(v, kIdTooLarge), void();
  const KnnSource src = b.source();
  KnnOwned owned;
  std::vector<const KnnNode*> one_node;
  const uint64_t one[1] = {v};
  knn_nodes_view(src, one, b.counts.reads, owned, one_node);
  const KnnNode& node = *one_node[0];
  if (!node.vector) return b.refusals.emplace_back(v, kNotVector), void();
  if (node.held) return b.refusals.emplace_back(v, kSlotHeld), void();
  // A stored generation means an earlier build linked v; a pending list also catches an id
  // repeated in the input.
  if (node.generation != 0 || b.pending.find(v) != nullptr) return ++b.counts.already, void();
  const std::vector<float>& x = *node.vector;
  if (b.entries.empty()) {
    b.entries.offer(v, x);
    // Even with no neighbours v gets a pending list, so that its empty slots are written with
    // generation 1 and a later build sees it as linked.
    set_pending(b, v, KnnPendingList{});
    ++b.counts.linked;
    return;
  }
  uint64_t unreadable = 0;
  const std::vector<KnnScored> walked =
      knn_walk(src, x.data(), kBuildEf, b.entries.ids(), &b.pending, b.counts.reads, unreadable, owned);
  std::vector<Cand> cands;
  std::vector<const KnnNode*> records;
  for (const KnnScored& w : walked) {
    // v at distance 0 would be chosen first and then dominate the rest, since a candidate's
    // distance to the query is its distance to v.
    if (w.at.id == v || w.record == nullptr || !w.record->vector) continue;
    cands.push_back({w.at, w.record->vector->data()});
    records.push_back(w.record);
  }
  std::vector<uint32_t> chosen;
  select_neighbours(cands, b.d, chosen);
  KnnPendingList mine;
  for (const uint32_t k : chosen) {
    const uint64_t u = cands[k].at.id;
    mine.ids[mine.count++] = u;
    const LinkBack lb = link_back(src, b.pending, v, u, records[k], b.counts.reads, owned);
    if (lb.kind == LinkBack::Kind::kHeld) b.refusals.emplace_back(u, kSlotHeld);
    if (lb.kind == LinkBack::Kind::kSet) set_pending(b, u, lb.list);
  }
  set_pending(b, v, mine);
  ++b.counts.linked;
  b.entries.offer(v, x);
}

void write_out(ShardBuild& b) {
  const std::vector<uint64_t>& now = b.entries.ids();
  for (uint64_t g = 0; g < 4; ++g) {
    if (now.size() <= 4 * g) break;
    // Entries go out four to a container, and a group equal to the stored one is left alone.
    // Growing from 5 to 6 entries rewrites only the second container.
    const std::vector<uint64_t> group(now.begin() + static_cast<long>(4 * g),
                                      now.begin() + static_cast<long>(std::min<size_t>(now.size(), 4 * g + 4)));
    if (group == b.stored.groups[g]) continue;
    knn_container(b.out, kKnnFirstEntryId + g, b.stored.generations[g] + 1, kMagicKnnEntry, group);
  }
  std::vector<std::pair<uint64_t, const KnnPendingList*>> written;
  written.reserve(b.pending.size());
  b.pending.each([&](uint64_t id, const KnnPendingList& l) { written.emplace_back(id, &l); });
  // The table lists its ids in no fixed order; sorting makes the node containers come out by
  // ascending id.
  std::sort(written.begin(), written.end());
  std::vector<uint64_t> input(b.ids.begin(), b.ids.end());
  std::sort(input.begin(), input.end());
  for (const auto& [v, l] : written) {
    const std::span<const uint64_t> list = l->list();
    const uint32_t gen = l->generation + 1;
    // All four slots are written even when empty, so that places of a longer old list are
    // overwritten. A list of 6 ids for node 5 fills ids 92 to 95 with 4, 2, 0 and 0 places.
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
  // A foreign container at one of these ids ends the build before a write could replace it.
  if (b.stored.held) {
    b.failure = "knn_entry_held: an entry-set id (12..=15) holds a container that is not the index's entry set";
    return;
  }
  b.entries = Entries(b.d);
  const KnnSource src = b.source();
  const std::vector<KnnNode> nodes = knn_nodes_read(src, b.stored.ids, b.counts.reads);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].vector) b.entries.add(b.stored.ids[i], *nodes[i].vector);
  }
}

// The first failed shard's text, else every shard's answer in engine order.
base::Result<KnnLinkAnswer> gather(std::span<store::ShardEngine* const> engines,
                                   std::vector<std::unique_ptr<ShardBuild>>& builds) {
  // A failure in one shard discards the results of all, before anything is moved out of them.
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
  if (ids.size() != engines.size()) {
    return base::error("knn_link: " + std::to_string(ids.size()) + " id lists for " + std::to_string(engines.size()) +
                       " engines");
  }
  if (auto refused = knn_grid_refusal(grid)) return base::error(*refused);
  std::vector<std::unique_ptr<ShardBuild>> builds(engines.size());
  runtime::Tasks tasks;
  for (size_t s = 0; s < engines.size(); ++s) {
    if (ids[s].empty()) continue;
    builds[s] = std::make_unique<ShardBuild>();
    ShardBuild* b = builds[s].get();
    b->engine = engines[s];
    b->ids = ids[s];
    b->d = d;
    b->grid = grid;
    tasks.emplace_back([b] {
      start_build(*b);
      if (b->failure) return;
      // Sequential by need: each id walks over the links its predecessors left in pending, so the
      // order of the input shapes the index.
      for (const uint64_t v : b->ids) link_one(*b, v);
      write_out(*b);
    });
  }
  runtime::run_scoped(std::move(tasks));
  return gather(engines, builds);
}

base::Result<KnnTopK> knn_top_k(std::span<store::ShardEngine* const> engines, const float* queries, uint64_t count,
                                uint64_t q, uint64_t d, uint64_t k, uint64_t ef,
                                std::span<store::ShardEngine* const> grid) {
  KnnTopK answer;
  answer.lists.resize(q);
  if (q == 0 || k == 0) return answer;
  const uint64_t bound = grid.empty() ? kKnnPieceMaxDims : kKnnGridMaxDims;
  // 128 bits, because q = 2^60 with d = 16 would wrap to 0 in 64 and pass the length test.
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
    // work is complete before the tasks are made, since they refer to its elements. Two shards and
    // 3 queries give 6 walks.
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
  // One unreadable node fails the whole call, even when every list could be filled.
  if (unreadable > 0) {
    return base::error("index_unreadable: " + std::to_string(unreadable) +
                       " vector(s) this k-NN index names did not read back whole at d=" + std::to_string(d) + " over " +
                       std::to_string(q) + " quer" + (q == 1 ? "y" : "ies") +
                       "; the answer cannot be judged (their pieces are absent or partial, or they are stored at "
                       "another width); a query without ef scans the stored vectors");
  }
  for (const Task& w : work) {
    auto& l = answer.lists[w.query];
    // A shard's k best are all it can add to the overall k best. Three shards with k = 10 give up
    // to 30 candidates, cut to 10 after the sort.
    l.insert(l.end(), w.found.begin(), w.found.end());
  }
  for (auto& l : answer.lists) {
    sort_candidates_by_distance(l);
    if (l.size() > k) l.resize(static_cast<size_t>(k));
  }
  return answer;
}

}  // namespace orvane_engine::vectors
