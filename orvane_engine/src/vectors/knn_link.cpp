#include "orvane_engine/src/vectors/knn_link.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_set>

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

struct Entry {
  uint64_t id;
  std::vector<float> x;
};

// The in-memory entry set and its distance matrix.
class Entries {
 public:
  explicit Entries(uint64_t d) : d_(d) {}
  bool empty() const { return entries_.empty(); }
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> out;
    for (const Entry& e : entries_) out.push_back(e.id);
    return out;
  }
  void add(uint64_t id, const std::vector<float>& x) {
    std::vector<float> b;
    for (const Entry& e : entries_) b.push_back(l2_distance(x.data(), e.x.data(), d_));
    append(id, x, b);
  }
  void offer(uint64_t id, const std::vector<float>& x) {
    const size_t n = entries_.size();
    std::vector<float> b(n);
    float c = INFINITY;
    for (size_t i = 0; i < n; ++i) {
      b[i] = l2_distance(x.data(), entries_[i].x.data(), d_);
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
    if (n == 0) return append(id, x, b);
    if (n == 1) {
      if (c > 0.0f) append(id, x, b);
      return;
    }
    if (n < kKnnMaxEntries) {
      const float quarter = 0.25f * g;
      if (c > quarter) append(id, x, b);
      return;
    }
    if (c > g) {
      entries_[idx] = {id, x};
      for (size_t i = 0; i < n; ++i) matrix_[idx][i] = matrix_[i][idx] = b[i];
      matrix_[idx][idx] = 0.0f;
    }
  }

 private:
  void append(uint64_t id, const std::vector<float>& x, const std::vector<float>& b) {
    entries_.push_back({id, x});
    for (size_t i = 0; i < b.size(); ++i) matrix_[i].push_back(b[i]);
    std::vector<float> row = b;
    row.push_back(0.0f);
    matrix_.push_back(std::move(row));
  }
  uint64_t d_;
  std::vector<Entry> entries_;
  std::vector<std::vector<float>> matrix_;
};

struct Cand {
  Candidate at;
  const std::vector<float>* x;
};

// At most 16 ids, each kept unless a selected one lies at or within its
// distance; the pruned fill what is left, in the order they were pruned.
std::vector<uint64_t> select_neighbours(const std::vector<Cand>& cands, uint64_t d) {
  std::vector<const Cand*> selected, pruned;
  // The distances to every selected one at once (the test below stops at
  // the first that dominates; the others have no effect).
  std::vector<const float*> xs;
  std::vector<float> between(kKnnMaxLinks), turned(kL2Lanes * d);
  for (const Cand& c : cands) {
    if (selected.size() >= kKnnMaxLinks) break;
    bool dominated = false;
    l2_distances_many(c.x->data(), xs.data(), xs.size(), d, between.data(), turned.data());
    for (size_t i = 0; i < xs.size(); ++i) {
      if (!(between[i] > c.at.distance)) {
        dominated = true;
        break;
      }
    }
    if (dominated) {
      pruned.push_back(&c);
    } else {
      selected.push_back(&c);
      xs.push_back(c.x->data());
    }
  }
  for (size_t i = 0; selected.size() < kKnnMaxLinks && i < pruned.size(); ++i) selected.push_back(pruned[i]);
  std::vector<uint64_t> out;
  for (const Cand* s : selected) out.push_back(s->at.id);
  return out;
}

struct ShardBuild {
  std::vector<uint8_t> out;
  std::vector<std::pair<uint64_t, std::string>> refusals;
  KnnLinkCounts counts;
};

base::Result<ShardBuild> knn_index_build(store::ShardEngine& engine, std::span<const uint64_t> ids, uint64_t d,
                                         std::span<store::ShardEngine* const> grid) {
  const uint64_t bound = grid.empty() ? kKnnPieceMaxDims : kKnnGridMaxDims;
  if (d == 0 || d > bound) return base::error(width_text(d, !grid.empty(), "knn_width: ", 0, 0, false));
  const KnnEntrySet stored = knn_entry_set_read(engine);
  if (stored.held) {
    return base::error("knn_entry_held: an entry-set id (12..=15) holds a container that is not the index's entry set");
  }
  KnnNodeCache cache;
  const KnnSource src{engine, d, grid, &cache};
  ShardBuild b;
  Entries entries(d);
  {
    const std::vector<KnnNode> nodes = knn_nodes_read(src, stored.ids, b.counts.reads);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].vector) entries.add(stored.ids[i], *nodes[i].vector);
    }
  }
  const std::unordered_set<uint64_t> input(ids.begin(), ids.end());
  KnnPending pending;
  std::map<uint64_t, uint32_t> generations;
  for (const uint64_t v : ids) {
    if (v == 0) {
      b.refusals.emplace_back(v, kNodeZero);
      continue;
    }
    if (v >= kPieceIdLimit) {
      b.refusals.emplace_back(v, kIdTooLarge);
      continue;
    }
    const uint64_t one[1] = {v};
    const KnnNode node = std::move(knn_nodes_read(src, one, b.counts.reads)[0]);
    if (!node.vector) {
      b.refusals.emplace_back(v, kNotVector);
      continue;
    }
    if (node.held) {
      b.refusals.emplace_back(v, kSlotHeld);
      continue;
    }
    if (node.generation != 0 || pending.count(v) != 0) {
      ++b.counts.already;
      continue;
    }
    const std::vector<float>& x = *node.vector;
    if (entries.empty()) {
      entries.offer(v, x);
      pending[v] = {};
      generations[v] = 0;
      ++b.counts.linked;
      continue;
    }
    uint64_t unreadable = 0;
    const std::vector<KnnScored> walked =
        knn_walk(src, x.data(), kBuildEf, entries.ids(), &pending, true, b.counts.reads, unreadable);
    std::vector<Cand> cands;
    for (const KnnScored& s : walked) {
      if (s.at.id == v || !s.record || !s.record->vector) continue;
      cands.push_back({s.at, &*s.record->vector});
    }
    const std::vector<uint64_t> chosen = select_neighbours(cands, d);
    for (const uint64_t u : chosen) {
      std::vector<uint64_t> list;
      if (const auto it = pending.find(u); it != pending.end()) {
        list = it->second;
      } else {
        const auto rec = std::find_if(walked.begin(), walked.end(), [&](const KnnScored& s) { return s.at.id == u; });
        if (rec == walked.end() || !rec->record) continue;
        if (rec->record->held) {
          b.refusals.emplace_back(u, kSlotHeld);
          continue;
        }
        generations.try_emplace(u, rec->record->generation);
        list = rec->record->neighbours;
      }
      if (std::find(list.begin(), list.end(), v) != list.end()) continue;
      list.push_back(v);
      if (list.size() <= kKnnMaxLinks) {
        pending[u] = std::move(list);
        continue;
      }
      std::vector<uint64_t> batch = {u};
      batch.insert(batch.end(), list.begin(), list.end());
      const std::vector<KnnNode> read = knn_nodes_read(src, batch, b.counts.reads);
      if (!read[0].vector) continue;
      std::vector<Cand> relink;
      for (size_t i = 1; i < read.size(); ++i) {
        if (!read[i].vector) continue;
        relink.push_back({{l2_distance(read[0].vector->data(), read[i].vector->data(), d), batch[i]}, &*read[i].vector});
      }
      std::sort(relink.begin(), relink.end(), [](const Cand& a, const Cand& c) { return candidate_before(a.at, c.at); });
      pending[u] = select_neighbours(relink, d);
    }
    pending[v] = chosen;
    generations[v] = 0;
    ++b.counts.linked;
    entries.offer(v, x);
  }
  const std::vector<uint64_t> now = entries.ids();
  for (uint64_t g = 0; g < 4; ++g) {
    if (now.size() <= 4 * g) break;
    const std::vector<uint64_t> group(now.begin() + static_cast<long>(4 * g),
                                      now.begin() + static_cast<long>(std::min<size_t>(now.size(), 4 * g + 4)));
    if (group == stored.groups[g]) continue;
    knn_container(b.out, kKnnFirstEntryId + g, stored.generations[g] + 1, kMagicKnnEntry, group);
  }
  std::vector<uint64_t> written;
  for (const auto& [id, list] : pending) written.push_back(id);
  std::sort(written.begin(), written.end());
  for (const uint64_t v : written) {
    const std::vector<uint64_t>& list = pending[v];
    const auto g = generations.find(v);
    const uint32_t gen = (g == generations.end() ? 0 : g->second) + 1;
    for (uint64_t c = 0; c < 4; ++c) {
      const size_t from = std::min<size_t>(list.size(), 4 * c);
      const size_t to = std::min<size_t>(list.size(), 4 * c + 4);
      knn_container(b.out, 16 * v + 12 + c, gen, kMagicKnnAdj,
                    std::span<const uint64_t>(list.data() + from, to - from));
    }
    if (input.count(v) == 0) ++b.counts.rewired;
  }
  return b;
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
  std::vector<std::optional<base::Result<ShardBuild>>> parts(engines.size());
  runtime::Tasks tasks;
  for (size_t s = 0; s < engines.size(); ++s) {
    if (ids[s].empty()) continue;
    tasks.emplace_back([&, s] { parts[s].emplace(knn_index_build(*engines[s], ids[s], d, grid)); });
  }
  runtime::run_scoped(std::move(tasks));
  KnnLinkAnswer answer;
  answer.containers.resize(engines.size());
  for (size_t s = 0; s < engines.size(); ++s) {
    if (!parts[s]) continue;
    if (!parts[s]->ok()) return base::error(parts[s]->take_error());
    ShardBuild& b = parts[s]->value();
    answer.containers[s] = std::move(b.out);
    answer.counts.linked += b.counts.linked;
    answer.counts.rewired += b.counts.rewired;
    answer.counts.already += b.counts.already;
    answer.counts.reads += b.counts.reads;
    for (auto& r : b.refusals) answer.refusals.push_back(std::move(r));
  }
  return answer;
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
      const std::vector<KnnScored> got =
          knn_walk(src, queries + w.query * d, width, entry_ids[w.shard], nullptr, false, reads, w.unreadable);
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
