// The k-NN link against a build written here step by step from its rules:
// one id at a time, a plain best-first walk with ordered maps and heaps, the
// neighbour choice and the entry-set offer each distance in turn. However
// the link keeps its nodes and lists and batches its distances, its answer
// (every container byte, the refusals and the four counts) must be that
// build's, call after call as the answered containers are appended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/vectors/knn_index.hpp"
#include "orvane_engine/src/vectors/knn_link.hpp"
#include "orvane_engine/src/vectors/l2_distance.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"
#include "orvane_engine/tests/vector_fixture.hpp"
#include "orvane_engine/tests/vector_log_writer.hpp"

namespace {

namespace vectors = orvane_engine::vectors;
namespace store = orvane_engine::store;
using orvane_engine::testing::append_vectors;
using orvane_engine::testing::open_engine;
using orvane_engine::testing::OwnedEngine;
using orvane_engine::testing::TempLog;
using orvane_engine::testing::VectorLog;
using vectors::Candidate;
using vectors::candidate_before;

// kEf caps the results a walk keeps, kLinks the ids in a neighbour list and kEntries the entry
// set. Both 16s fill four containers of four places; kEmpty marks a place without an id.
constexpr uint64_t kEf = 200, kLinks = 16, kEntries = 16, kEmpty = UINT64_MAX;

float dist(const std::vector<float>& a, const std::vector<float>& b) {
  return vectors::l2_distance(a.data(), b.data(), a.size());
}

// Appends one 64-byte container: generation at byte 2, id at 8, magic at 16 and four 8-byte places
// from 32, with the bytes not set left zero. A list of 6 ids written from 4 gives two ids and two
// kEmpty; from 8 it gives four kEmpty.
void box(std::vector<uint8_t>& out, uint64_t id, uint32_t gen, uint64_t magic, const std::vector<uint64_t>& places,
         size_t from) {
  uint8_t c[64] = {};
  c[0] = 0x10;
  std::memcpy(c + 2, &gen, 4);
  c[6] = 1;
  std::memcpy(c + 8, &id, 8);
  std::memcpy(c + 16, &magic, 8);
  for (size_t p = 0; p < 4; ++p) {
    const uint64_t v = from + p < places.size() ? places[from + p] : kEmpty;
    std::memcpy(c + 32 + 8 * p, &v, 8);
  }
  out.insert(out.end(), c, c + 64);
}

struct RefAnswer {
  std::vector<uint8_t> out;
  std::vector<std::pair<uint64_t, std::string>> refusals;
  uint64_t linked = 0, rewired = 0, already = 0, reads = 0;
};

// One shard's build, one id after another.
class RefBuild {
 public:
  // Serves one shard for one call: the answer, the pending lists and the entry set gather in its
  // fields, so each call needs a new RefBuild.
  RefBuild(store::ShardEngine& e, uint64_t d) : src_{e, d, {}, nullptr}, d_(d) {}

  RefAnswer run(const std::vector<uint64_t>& ids) {
    const vectors::KnnEntrySet stored = vectors::knn_entry_set_read(src_.engine);
    {
      const auto nodes = vectors::knn_nodes_read(src_, stored.ids, a_.reads);
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].vector) add_entry(stored.ids[i], *nodes[i].vector);
      }
    }
    for (const uint64_t v : ids) step(v);
    // Entries go out four to a container, and only groups whose ids changed are written. With 5
    // entries, group 0 takes the first four, group 1 the fifth, and the loop stops at g = 2
    // because 5 > 8 is false.
    for (uint64_t g = 0; g < 4 && entry_ids().size() > 4 * g; ++g) {
      const std::vector<uint64_t> all = entry_ids();
      const std::vector<uint64_t> group(all.begin() + 4 * g, all.begin() + std::min<size_t>(all.size(), 4 * g + 4));
      if (group != stored.groups[g]) box(a_.out, 12 + g, stored.generations[g] + 1, orvane_engine::kMagicKnnEntry, group, 0);
    }
    const std::set<uint64_t> input(ids.begin(), ids.end());
    // The map runs in ascending id order, which fixes the order of the container bytes. All four
    // containers of a list are written even when it is short, so a shorter list leaves no old ids
    // behind; node 3 gets containers 60 to 63.
    for (const auto& [v, list] : pending_) {
      const uint32_t gen = (gens_.count(v) ? gens_[v] : 0) + 1;
      for (uint64_t c = 0; c < 4; ++c) box(a_.out, 16 * v + 12 + c, gen, orvane_engine::kMagicKnnAdj, list, 4 * c);
      // A node whose list changed counts as rewired only if the caller did not name it in this
      // call.
      if (!input.count(v)) ++a_.rewired;
    }
    return a_;
  }

 private:
  struct Scored {
    Candidate at;
    vectors::KnnNode node;
  };
  // A priority queue keeps its greatest element on top, so swapping the arguments here puts the
  // nearest candidate there; Farther keeps the order and shows the worst result, the one to evict.
  struct Nearer {
    bool operator()(const Candidate& a, const Candidate& b) const { return candidate_before(b, a); }
  };
  struct Farther {
    bool operator()(const Candidate& a, const Candidate& b) const { return candidate_before(a, b); }
  };

  std::vector<uint64_t> entry_ids() const {
    std::vector<uint64_t> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }
  // Keeps m_ square and symmetric: the distances to the present entries become a new last column,
  // then, with a zero for the entry itself, a new last row. They must be taken before the entry
  // joins entries_.
  void add_entry(uint64_t id, const std::vector<float>& x) {
    std::vector<float> b;
    for (const auto& e : entries_) b.push_back(dist(x, e.second));
    for (size_t i = 0; i < b.size(); ++i) m_[i].push_back(b[i]);
    b.push_back(0.0f);
    m_.push_back(b);
    entries_.emplace_back(id, x);
  }
  // Keeps the entry set spread out. c is the distance to the nearest entry, g the smallest
  // distance between two entries, and idx the later entry of that closest pair; the strict
  // comparison keeps the first pair on a tie. NaN distances are passed over.
  void offer(uint64_t id, const std::vector<float>& x) {
    const size_t n = entries_.size();
    std::vector<float> b;
    float c = INFINITY;
    for (const auto& e : entries_) {
      b.push_back(dist(x, e.second));
      if (!std::isnan(b.back()) && b.back() < c) c = b.back();
    }
    float g = INFINITY;
    size_t idx = 0;
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (!std::isnan(m_[i][j]) && m_[i][j] < g) g = m_[i][j], idx = j;
      }
    }
    // The first vector is taken, the second unless it lies at distance zero, and later ones while
    // there is room if c exceeds a quarter of g. With g = 4, c = 1 is turned away and c = 1.5 is
    // taken.
    if (n == 0 || (n == 1 && c > 0.0f) || (n >= 2 && n < kEntries && c > 0.25f * g)) return add_entry(id, x);
    if (n == kEntries && c > g) {
      entries_[idx] = {id, x};
      // This also writes b[idx], the distance to the entry just replaced, onto the diagonal, so
      // the zero must be put back afterwards.
      for (size_t i = 0; i < n; ++i) m_[idx][i] = m_[i][idx] = b[i];
      m_[idx][idx] = 0.0f;
    }
  }

  // Best-first search from the entry set that returns up to kEf nodes, nearest first. Unvisited
  // ids are read a batch at a time, which matters because the read count is compared too.
  std::vector<Scored> walk(const std::vector<float>& q) {
    std::set<uint64_t> visited;
    std::priority_queue<Candidate, std::vector<Candidate>, Nearer> cands;
    std::priority_queue<Candidate, std::vector<Candidate>, Farther> results;
    std::map<uint64_t, vectors::KnnNode> kept;
    std::vector<uint64_t> batch;
    for (const auto& e : entries_) {
      // Ids are marked when queued, not when read, so an id found in several lists is read once
      // per walk.
      if (visited.insert(e.first).second) batch.push_back(e.first);
    }
    for (;;) {
      const auto nodes = vectors::knn_nodes_read(src_, batch, a_.reads);
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!nodes[i].vector) continue;
        const Candidate c{dist(q, *nodes[i].vector), batch[i]};
        if (results.size() < kEf || candidate_before(c, results.top())) {
          cands.push(c);
          results.push(c);
          // Kept even if the node is later evicted from results, since it may still wait in cands
          // and its neighbours are needed when it is expanded.
          kept[c.id] = nodes[i];
          if (results.size() > kEf) results.pop();
        }
      }
      batch.clear();
      while (batch.empty()) {
        if (cands.empty()) goto done;
        const Candidate c = cands.top();
        cands.pop();
        // The nearest open candidate is already behind the worst of a full result set, so the walk
        // ends here.
        if (results.size() >= kEf && candidate_before(results.top(), c)) goto done;
        // Nothing is appended during a call, so links made by earlier steps exist only in
        // pending_, which must win over the list read from the log.
        const std::vector<uint64_t>& list = pending_.count(c.id) ? pending_[c.id] : kept[c.id].neighbours;
        for (const uint64_t m : list) {
          if (visited.insert(m).second) batch.push_back(m);
        }
      }
    }
  done:
    std::vector<Scored> out;
    while (!results.empty()) {
      out.push_back({results.top(), kept[results.top().id]});
      results.pop();
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // (id, distance, vector) in nearer-than order.
  struct Cand {
    Candidate at;
    std::vector<float> x;
  };
  // Expects candidates nearest first. One is passed over when a selected neighbour is at least as
  // near to it as the base node is: at distance 4 from the base, a selected node 3 away prunes it
  // and one 5 away does not. Written as a negated >, the test also prunes on equal and NaN
  // distances.
  static std::vector<uint64_t> select(const std::vector<Cand>& cs) {
    std::vector<const Cand*> selected, pruned;
    for (const Cand& c : cs) {
      if (selected.size() >= kLinks) break;
      bool dominated = false;
      for (const Cand* s : selected) {
        if (!(dist(c.x, s->x) > c.at.distance)) {
          dominated = true;
          break;
        }
      }
      (dominated ? pruned : selected).push_back(&c);
    }
    // Free places are filled from the pruned ones, nearest first, so the list is not sorted by
    // distance as a whole. The ids are written in this order.
    for (size_t i = 0; selected.size() < kLinks && i < pruned.size(); ++i) selected.push_back(pruned[i]);
    std::vector<uint64_t> ids;
    for (const Cand* s : selected) ids.push_back(s->at.id);
    return ids;
  }

  // Links one id. The checks run in a fixed order, so an id that fails several is refused for the
  // first; the comma with void() lets a void function return from the same statement.
  void step(uint64_t v) {
    // The list containers of node 0 would be 12 to 15, the ids that run() gives to the entry
    // groups.
    if (v == 0) return a_.refusals.emplace_back(v, "knn_node_zero_is_the_entry_set"), void();
    // 16 * 2^60 is 2^64 and wraps to 0, so such an id would land on the containers of a small one.
    if (v >= (uint64_t{1} << 60)) return a_.refusals.emplace_back(v, "knn_id_past_2^60"), void();
    const vectors::KnnNode node = vectors::knn_nodes_read(src_, std::vector<uint64_t>{v}, a_.reads)[0];
    if (!node.vector) return a_.refusals.emplace_back(v, "not_a_vector_of_width_d"), void();
    if (node.held) return a_.refusals.emplace_back(v, "knn_slot_held"), void();
    // A linked node is written with generation 1 or more, so nonzero means an earlier call linked
    // it; pending_ catches an id repeated within this call.
    if (node.generation != 0 || pending_.count(v)) return ++a_.already, void();
    const std::vector<float>& x = *node.vector;
    // With no entry there is nothing to walk from. The node gets an empty list, which run() still
    // writes out, and becomes the first entry.
    if (entries_.empty()) {
      offer(v, x);
      pending_[v] = {};
      gens_[v] = 0;
      ++a_.linked;
      return;
    }
    const std::vector<Scored> walked = walk(x);
    std::vector<Cand> cands;
    for (const Scored& s : walked) {
      if (s.at.id != v && s.node.vector) cands.push_back({s.at, *s.node.vector});
    }
    const std::vector<uint64_t> chosen = select(cands);
    for (const uint64_t u : chosen) {
      std::vector<uint64_t> list;
      if (pending_.count(u)) {
        list = pending_[u];
      } else {
        // Always found, because the chosen ids were picked from walked.
        const auto rec = std::find_if(walked.begin(), walked.end(), [&](const Scored& s) { return s.at.id == u; });
        if (rec->node.held) {
          // The refusal names the neighbour u, not v: u gets no link back, yet v is still linked
          // and keeps u in its own list.
          a_.refusals.emplace_back(u, "knn_slot_held");
          continue;
        }
        // Remembers the stored generation so that run() can write the next one; it does not
        // overwrite a value noted before.
        gens_.try_emplace(u, rec->node.generation);
        list = rec->node.neighbours;
      }
      if (std::count(list.begin(), list.end(), v)) continue;
      list.push_back(v);
      if (list.size() <= kLinks) {
        pending_[u] = list;
        continue;
      }
      // A 17th id does not fit, so the list is chosen anew by distance from u. Putting u first
      // gets its vector in the same read and keeps batch[i] in step with read[i].
      std::vector<uint64_t> batch = {u};
      batch.insert(batch.end(), list.begin(), list.end());
      const auto read = vectors::knn_nodes_read(src_, batch, a_.reads);
      if (!read[0].vector) continue;
      std::vector<Cand> relink;
      for (size_t i = 1; i < read.size(); ++i) {
        // Neighbours whose vector can no longer be read drop out of the list here.
        if (read[i].vector) relink.push_back({{dist(*read[0].vector, *read[i].vector), batch[i]}, *read[i].vector});
      }
      std::sort(relink.begin(), relink.end(), [](const Cand& a, const Cand& b) { return candidate_before(a.at, b.at); });
      // The new choice may leave v out, so a link from v to u need not have one going back.
      pending_[u] = select(relink);
    }
    pending_[v] = chosen;
    gens_[v] = 0;
    ++a_.linked;
    // Offered last, so v does not serve as a starting point for its own walk.
    offer(v, x);
  }

  vectors::KnnSource src_;
  uint64_t d_;
  RefAnswer a_;
  std::vector<std::pair<uint64_t, std::vector<float>>> entries_;
  // Distances between entries, with rows and columns in the order of entries_.
  std::vector<std::vector<float>> m_;
  std::map<uint64_t, std::vector<uint64_t>> pending_;
  std::map<uint64_t, uint32_t> gens_;
};

struct Case {
  const char* name;
  uint64_t d;
  uint64_t shards;
  uint64_t vectors;     // ids 1..vectors, id i on shard i mod shards
  uint64_t clusters;    // 0: spread uniformly
  uint64_t calls;       // the ids split into this many calls, in order
  bool odd_ids;         // duplicates, id 0, ids past 2^60, unstored, held and mis-sized ids
};

const Case kCases[] = {
    {"one call, clustered", 8, 1, 420, 6, 1, false},
    {"three calls over two shards", 12, 2, 600, 9, 3, false},
    {"spread, many entry changes", 3, 1, 300, 0, 2, false},
    {"odd ids in every call", 5, 3, 240, 4, 2, true},
    {"copies at distance zero", 4, 1, 200, 3, 2, true},
};

std::vector<float> vector_of(const Case& c, uint64_t i, std::mt19937_64& rng,
                             const std::vector<std::vector<float>>& centres) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(c.d);
  if (c.clusters == 0) {
    for (float& f : x) f = u(rng) * 10.0f;
    return x;
  }
  const std::vector<float>& at = centres[i % c.clusters];
  for (size_t t = 0; t < c.d; ++t) x[t] = at[t] + noise(rng);
  return x;
}

TEST(KnnLinkSteps, AnswersAsTheBuildWrittenFromItsSteps) {
  for (const Case& c : kCases) {
    {
      SCOPED_TRACE(c.name);
      std::mt19937_64 rng(c.vectors * 31 + c.d);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      std::vector<std::vector<float>> centres(std::max<uint64_t>(c.clusters, 1), std::vector<float>(c.d));
      for (auto& ct : centres) {
        for (float& f : ct) f = u(rng);
      }
      // Declared before the engines, so the engines are destroyed before the logs they were opened
      // on.
      std::vector<std::unique_ptr<TempLog>> logs;
      std::vector<OwnedEngine> owned(c.shards);
      std::vector<store::ShardEngine*> engines;
      std::vector<VectorLog> w(c.shards, VectorLog(0, true));
      std::vector<std::vector<float>> copies;
      for (uint64_t i = 1; i <= c.vectors; ++i) {
        std::vector<float> x = vector_of(c, i, rng, centres);
        // Every seventh vector repeats an earlier one exactly.
        if (c.odd_ids && i % 7 == 0 && !copies.empty()) x = copies[i % copies.size()];
        // Recorded before a component may be dropped, so later repeats are copied at full width.
        copies.push_back(x);
        // Some ids hold a vector one component short.
        if (c.odd_ids && i % 29 == 0) x.pop_back();
        w[i % c.shards].pieces(i, x);
        // Some slot ids hold a foreign container.
        if (c.odd_ids && i % 23 == 0) w[i % c.shards].container(0x10, 0, 1, 1, 16 * i + 13);
      }
      for (uint64_t s = 0; s < c.shards; ++s) {
        logs.push_back(std::make_unique<TempLog>("knn_link_steps"));
        owned[s].e = open_engine(*logs.back());
        ASSERT_TRUE(owned[s].e);
        engines.push_back(owned[s].e.get());
        ASSERT_NO_FATAL_FAILURE(append_vectors(*engines.back(), w[s]));
      }
      std::vector<uint64_t> order(c.vectors);
      for (uint64_t i = 0; i < c.vectors; ++i) order[i] = i + 1;
      std::shuffle(order.begin(), order.end(), rng);
      // Rounded up, so that no id is left over after the last call.
      const uint64_t per = (c.vectors + c.calls - 1) / c.calls;
      for (uint64_t call = 0; call < c.calls; ++call) {
        std::vector<std::vector<uint64_t>> ids(c.shards);
        for (uint64_t k = call * per; k < std::min(c.vectors, (call + 1) * per); ++k) {
          ids[order[k] % c.shards].push_back(order[k]);
          if (c.odd_ids && k % 11 == 0) ids[order[k] % c.shards].push_back(order[k]);
          // The extra id goes to the shard of order[k], which need not be the one that stores it;
          // there it is refused as no vector.
          if (c.odd_ids && k % 37 == 0) ids[order[k] % c.shards].push_back(order[(k + 3) % c.vectors]);
        }
        if (c.odd_ids) {
          ids[0].insert(ids[0].begin() + static_cast<long>(ids[0].size() / 2), {0, uint64_t{1} << 60, 900000});
          ids[c.shards - 1].push_back(order[0]);
        }
        std::vector<RefAnswer> want;
        // Both builds must read the same log, so the answered containers are appended only after
        // the comparisons.
        for (uint64_t s = 0; s < c.shards; ++s) want.push_back(RefBuild(*engines[s], c.d).run(ids[s]));
        auto got = vectors::knn_link(engines, ids, c.d, {});
        ASSERT_TRUE(got.ok()) << got.error();
        const vectors::KnnLinkAnswer& a = got.value();
        RefAnswer sum;
        for (uint64_t s = 0; s < c.shards; ++s) {
          EXPECT_EQ(a.containers[s], want[s].out) << "shard " << s << " call " << call;
          sum.linked += want[s].linked;
          sum.rewired += want[s].rewired;
          sum.already += want[s].already;
          sum.reads += want[s].reads;
          sum.refusals.insert(sum.refusals.end(), want[s].refusals.begin(), want[s].refusals.end());
        }
        EXPECT_EQ(a.counts.linked, sum.linked) << "call " << call;
        EXPECT_EQ(a.counts.rewired, sum.rewired) << "call " << call;
        EXPECT_EQ(a.counts.already, sum.already) << "call " << call;
        EXPECT_EQ(a.counts.reads, sum.reads) << "call " << call;
        EXPECT_EQ(a.refusals, sum.refusals) << "call " << call;
        EXPECT_GT(sum.linked, 0u);
        if (c.odd_ids) {
          for (const char* why : {"not_a_vector_of_width_d", "knn_slot_held", "knn_node_zero_is_the_entry_set"}) {
            EXPECT_TRUE(std::any_of(sum.refusals.begin(), sum.refusals.end(), [&](const auto& r) { return r.second == why; }))
                << why << " call " << call;
          }
          EXPECT_GT(sum.already, 0u) << "call " << call;
        }
        // In the first call each linked node is one of the input ids, so rewired can rise only
        // once earlier calls have stored lists.
        if (call > 0) {
          EXPECT_GT(sum.rewired, 0u) << "call " << call;
        }
        for (uint64_t s = 0; s < c.shards; ++s) {
          VectorLog next(0, true);
          next.bytes() = a.containers[s];
          ASSERT_NO_FATAL_FAILURE(append_vectors(*engines[s], next));
        }
      }
    }
  }
}

}  // namespace
