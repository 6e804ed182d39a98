/*
 * Reads index nodes and the entry set from a shard's log and runs the best-first search over them.
 * Two store paths fill the same KnnNode: one takes vector pieces and slots from a single batch of
 * containers, the other takes slots from the shard and vectors from the grid stores.
 * knn_nodes_view puts the optional cache in front of both and hands out pointers, which knn_walk
 * follows batch by batch. Those pointers stay valid only while the cache and the caller's KnnOwned
 * live.
 */
#include "orvane_engine/src/vectors/knn_index.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "orvane_engine/src/grid/grid_read.hpp"
#include "orvane_engine/src/scan/read_containers.hpp"
#include "orvane_engine/src/vectors/l2_distance.hpp"
#include "orvane_engine/src/vectors/l2_lanes.hpp"
#include "orvane_engine/src/vectors/met_ids.hpp"
#include "orvane_engine/src/vectors/vector_layout.hpp"

namespace orvane_engine::vectors {

namespace {

constexpr uint8_t kGridFormVector = 10;
constexpr uint8_t kGridDtypeF32x2 = 4;
// A wide vector's header payload: word 0 its width, words 2 and 3 its id.
constexpr size_t kWideDimsAt = 32;
constexpr size_t kWideIdAt = 40;
// Containers one node read asks the store for: its pieces (and the probe
// past them) and its four slots; from a grid, its four slots and its value.
constexpr uint64_t kGridNodeReads = 5;
uint64_t node_pieces(uint64_t d) { return (d + kPieceFloats - 1) / kPieceFloats; }
// Piece ids run up to 16 * v + 11. When a vector fills them all, the next id is already the first
// neighbour slot, so there is nothing to probe.
uint64_t node_probe(uint64_t d) { return node_pieces(d) < kKnnFirstEntryId ? 1 : 0; }
uint64_t node_reads(uint64_t d) { return node_pieces(d) + node_probe(d) + 4; }

// Whether the container answered for `id` is of this index (magic), held
// (present but foreign), or absent.
enum class Slot { kAbsent, kHeld, kOurs };
Slot classify(const uint8_t* c, uint64_t id, uint64_t magic) {
  // Ids asked for here are 12 or more, so an all-zero answer carries id 0 and falls out as absent.
  if (le64(c + 8) != id) return Slot::kAbsent;
  if ((c[0] & 0xF0) != 0x10 || le64(c + 16) != magic) return Slot::kHeld;
  return Slot::kOurs;
}

// Gathers up to 16 neighbours from the four slots of v. Places holding kKnnEmpty are skipped, one
// foreign container marks the whole node as held, and the highest generation found stands for the
// node.
void read_slots(const uint8_t* four, uint64_t v, KnnNode& node) {
  for (uint64_t c = 0; c < 4; ++c) {
    const uint8_t* s = four + 64 * c;
    switch (classify(s, 16 * v + 12 + c, kMagicKnnAdj)) {
      case Slot::kAbsent: break;
      case Slot::kHeld: node.held = true; break;
      case Slot::kOurs:
        node.generation = std::max(node.generation, le32(s + 2));
        for (uint64_t p = 0; p < 4; ++p) {
          const uint64_t n = le64(s + 32 + 8 * p);
          if (n != kKnnEmpty) node.neighbours.push_back(n);
        }
        break;
    }
  }
}

// The layout-1 vector of v from its pieces 0..P-1, and piece P when P < 12:
// a vector with a piece past the ones d needs is stored at another width.
std::optional<std::vector<float>> pieces_vector(const uint8_t* c, uint64_t v, uint64_t d, uint64_t pieces) {
  std::vector<float> x;
  x.reserve(d);
  uint64_t extent = 0;
  for (uint64_t j = 0; j < pieces; ++j) {
    const uint8_t* p = c + 64 * j;
    const uint8_t count = p[1];
    // Each piece must carry its own id and a count in range before its floats are read; a mismatch
    // makes the whole vector unreadable rather than short.
    if (!is_piece_kind(p[0]) || le64(p + 8) != 16 * v + j || count == 0 || count > kPieceFloats) return std::nullopt;
    if (j + 1 < pieces && count != kPieceFloats) return std::nullopt;
    for (uint8_t i = 0; i < count && x.size() < d; ++i) x.push_back(lef32(p + 16 + 4 * i));
    extent = kPieceFloats * j + count;
  }
  // Widths that need the same number of pieces differ only in the last count. If kPieceFloats + 1
  // components are asked for and the second piece holds 2, extent is d + 1 and the vector is
  // refused.
  if (extent != d) return std::nullopt;
  if (pieces < kKnnFirstEntryId) {
    const uint8_t* next = c + 64 * pieces;
    if (is_piece_kind(next[0]) && le64(next + 8) == 16 * v + pieces) return std::nullopt;
  }
  return x;
}

}  // namespace

uint64_t knn_node_reads(uint64_t d, bool grid) { return grid ? kGridNodeReads : node_reads(d); }

// Appends 64 bytes laid out as the readers expect: kind at byte 0, generation at 2, id at 8, magic
// at 16 and four places from 32. Bytes not written stay zero from the resize.
void knn_container(std::vector<uint8_t>& out, uint64_t id, uint32_t generation, uint64_t magic,
                   std::span<const uint64_t> places) {
  const size_t at = out.size();
  out.resize(at + 64, 0);
  uint8_t* c = out.data() + at;
  const uint16_t one = 1;
  c[0] = 0x10;
  std::memcpy(c + 2, &generation, 4);
  std::memcpy(c + 6, &one, 2);
  std::memcpy(c + 8, &id, 8);
  std::memcpy(c + 16, &magic, 8);
  for (uint64_t p = 0; p < 4; ++p) {
    // Places {7, 9} are stored as 7, 9, kKnnEmpty, kKnnEmpty. A place past the fourth is ignored,
    // so callers split longer lists first.
    const uint64_t v = p < places.size() ? places[p] : kKnnEmpty;
    std::memcpy(c + 32 + 8 * p, &v, 8);
  }
}

// Reads the fixed ids 12 to 15. groups keeps what each container held, so a writer can tell which
// ones changed, and an absent one keeps generation 0.
KnnEntrySet knn_entry_set_read(store::ShardEngine& engine) {
  const uint64_t ids[4] = {12, 13, 14, 15};
  const std::vector<uint8_t> got = scan::read_containers_at(engine, ids);
  KnnEntrySet set;
  for (uint64_t c = 0; c < 4; ++c) {
    const uint8_t* s = got.data() + 64 * c;
    switch (classify(s, kKnnFirstEntryId + c, kMagicKnnEntry)) {
      case Slot::kAbsent: break;
      case Slot::kHeld: set.held = true; break;
      case Slot::kOurs:
        set.generations[c] = le32(s + 2);
        for (uint64_t p = 0; p < 4; ++p) {
          const uint64_t n = le64(s + 32 + 8 * p);
          if (n == kKnnEmpty) continue;
          set.ids.push_back(n);
          set.groups[c].push_back(n);
        }
        break;
    }
  }
  return set;
}

namespace {

std::vector<KnnNode> nodes_from_store(const KnnSource& src, std::span<const uint64_t> ids, uint64_t& reads) {
  std::vector<KnnNode> nodes(ids.size());
  if (ids.empty()) return nodes;
  if (src.grid.empty()) {
    const uint64_t pieces = node_pieces(src.d);
    const uint64_t probe = node_probe(src.d);
    const uint64_t per = node_reads(src.d);
    std::vector<uint64_t> want;
    want.reserve(per * ids.size());
    for (const uint64_t v : ids) {
      // The order of these ids fixes the offsets used below: with 3 pieces and a probe a node
      // takes 8 containers, its slots starting at byte 256 of its block.
      for (uint64_t j = 0; j < pieces + probe; ++j) want.push_back(16 * v + j);
      for (uint64_t c = 0; c < 4; ++c) want.push_back(16 * v + 12 + c);
    }
    reads += want.size();
    const std::vector<uint8_t> got = scan::read_containers_at(src.engine, want);
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint8_t* base = got.data() + 64 * per * i;
      nodes[i].vector = pieces_vector(base, ids[i], src.d, pieces);
      read_slots(base + 64 * (pieces + probe), ids[i], nodes[i]);
    }
    return nodes;
  }
  std::vector<uint64_t> want;
  want.reserve(4 * ids.size());
  for (const uint64_t v : ids) {
    for (uint64_t c = 0; c < 4; ++c) want.push_back(16 * v + 12 + c);
  }
  reads += kGridNodeReads * ids.size();
  const std::vector<uint8_t> got = scan::read_containers_at(src.engine, want);
  for (size_t i = 0; i < ids.size(); ++i) read_slots(got.data() + 256 * i, ids[i], nodes[i]);
  std::vector<grid::GridRequest> reqs(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) reqs[i] = {ids[i], 0};
  auto read = grid::grid_read(src.grid, reqs, {}, UINT64_MAX);
  // A failed grid read leaves the nodes with neighbours but no vectors, which the walk counts as
  // unreadable.
  if (!read.ok()) return nodes;
  const grid::GridReadResult& r = read.value();
  // Two floats to a cell, so widths 5 and 6 both need 3 cells.
  const uint64_t cells = (src.d + 1) / 2;
  for (size_t i = 0; i < ids.size() && i < r.outcomes.size(); ++i) {
    const grid::GridRunOutcome& o = r.outcomes[i];
    if (o.state != grid::kRunLent) continue;
    if ((o.header[1] & 0x7F) != kGridFormVector || o.header[6] != kGridDtypeF32x2 || le64(o.header.data() + 16) != cells) {
      continue;
    }
    // Cells alone cannot tell width d from d - 1, and a value written with
    // another id is not node v's vector.
    if (le32(o.header.data() + kWideDimsAt) != src.d || le64(o.header.data() + kWideIdAt) != ids[i]) continue;
    const grid::LentSpan span = grid::grid_lent_run(r, i);
    if (span.address == nullptr || span.length < 4 * src.d) continue;
    std::vector<float> x(src.d);
    // Copied because the span is lent by the read result, which ends with this function.
    std::memcpy(x.data(), span.address, 4 * src.d);
    nodes[i].vector = std::move(x);
  }
  return nodes;
}

}  // namespace

void knn_nodes_view(const KnnSource& src, std::span<const uint64_t> ids, uint64_t& reads, KnnOwned& owned,
                    std::vector<const KnnNode*>& out) {
  out.assign(ids.size(), nullptr);
  if (ids.empty()) return;
  if (src.cache == nullptr) {
    // Appending to a deque leaves its earlier elements where they are, so pointers from previous
    // batches remain valid.
    owned.push_back(nodes_from_store(src, ids, reads));
    for (size_t i = 0; i < ids.size(); ++i) out[i] = &owned.back()[i];
    return;
  }
  // Counted as reading every id of the batch from the store counts them.
  reads += (src.grid.empty() ? node_reads(src.d) : kGridNodeReads) * ids.size();
  std::vector<uint64_t> missing;
  std::vector<size_t> at;
  for (size_t i = 0; i < ids.size(); ++i) {
    out[i] = src.cache->find(ids[i]);
    if (out[i] == nullptr) {
      missing.push_back(ids[i]);
      at.push_back(i);
    }
  }
  if (missing.empty()) return;
  uint64_t unused = 0;
  owned.push_back(nodes_from_store(src, missing, unused));
  std::vector<KnnNode>& fresh = owned.back();
  for (size_t k = 0; k < missing.size(); ++k) {
    // put moves the node out of fresh only when it keeps it; otherwise fresh[k] is intact and
    // owned keeps it alive. If an id occurs twice in the batch and the first was kept, the second
    // put returns that same record.
    const KnnNode* kept = src.cache->put(missing[k], fresh[k], src.d);
    out[at[k]] = kept != nullptr ? kept : &fresh[k];
  }
}

std::vector<KnnNode> knn_nodes_read(const KnnSource& src, std::span<const uint64_t> ids, uint64_t& reads) {
  if (src.cache == nullptr || ids.empty()) return nodes_from_store(src, ids, reads);
  KnnOwned owned;
  std::vector<const KnnNode*> view;
  knn_nodes_view(src, ids, reads, owned, view);
  std::vector<KnnNode> nodes;
  nodes.reserve(ids.size());
  for (const KnnNode* n : view) nodes.push_back(*n);
  return nodes;
}

namespace {

// A scored node and where its record is.
struct Held {
  Candidate at;
  const KnnNode* node;
};

// What one thread's walks reuse, so that a walk allocates nothing once the
// first few have run.
struct WalkScratch {
  MetIds visited;
  std::vector<Held> candidates, results;
  std::vector<uint64_t> batch;
  std::vector<const KnnNode*> nodes;
  std::vector<const float*> xs;
  std::vector<float> dist;
};

}  // namespace

std::vector<KnnScored> knn_walk(const KnnSource& src, const float* query, uint64_t ef,
                                std::span<const uint64_t> entries, const KnnPending* pending, uint64_t& reads,
                                uint64_t& unreadable, KnnOwned& owned) {
  const uint64_t width = std::max<uint64_t>(ef, 1);
  // One scratch per thread. It holds pointers left over from the last walk, so it is cleared
  // before use, and a walk must not start another on the same thread.
  thread_local WalkScratch scratch;
  MetIds& visited = scratch.visited;
  visited.clear();
  // Two binary heaps: candidates nearest on top, results farthest on top.
  std::vector<Held>& candidates = scratch.candidates;
  std::vector<Held>& results = scratch.results;
  candidates.clear();
  results.clear();
  auto nearest_on_top = [](const Held& a, const Held& b) { return candidate_before(b.at, a.at); };
  auto farthest_on_top = [](const Held& a, const Held& b) { return candidate_before(a.at, b.at); };
  std::vector<uint64_t>& batch = scratch.batch;
  std::vector<const KnnNode*>& nodes = scratch.nodes;
  std::vector<const float*>& xs = scratch.xs;
  std::vector<float>& dist = scratch.dist;
  batch.clear();
  for (const uint64_t e : entries) {
    if (visited.insert(e)) batch.push_back(e);
  }
  for (;;) {
    knn_nodes_view(src, batch, reads, owned, nodes);
    // The distances of the batch first, many at once; then offered in order.
    xs.clear();
    for (const KnnNode* n : nodes) {
      if (n->vector) xs.push_back(n->vector->data());
    }
    dist.resize(xs.size());
    if (!xs.empty()) l2_distances_rows_many(query, xs.data(), xs.size(), src.d, dist.data());
    size_t scored = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      const KnnNode* n = nodes[i];
      if (!n->vector) {
        ++unreadable;
        continue;
      }
      // dist has no place for nodes without a vector, so scored trails i: if the second of three
      // is unreadable, dist[1] belongs to batch[2].
      const Held h{{dist[scored++], batch[i]}, n};
      if (results.size() < width || candidate_before(h.at, results.front().at)) {
        candidates.push_back(h);
        std::push_heap(candidates.begin(), candidates.end(), nearest_on_top);
        results.push_back(h);
        std::push_heap(results.begin(), results.end(), farthest_on_top);
        // A dropped result may still be a candidate: it keeps its record.
        if (results.size() > width) {
          std::pop_heap(results.begin(), results.end(), farthest_on_top);
          results.pop_back();
        }
      }
    }
    batch.clear();
    // An expanded node may offer only ids already visited, so candidates are taken until one gives
    // new ids or the search ends.
    while (batch.empty()) {
      if (candidates.empty()) goto done;
      const Held c = candidates.front();
      std::pop_heap(candidates.begin(), candidates.end(), nearest_on_top);
      candidates.pop_back();
      // The nearest open candidate is farther than the worst of a full result set, so no further
      // node is expanded.
      if (results.size() >= width && candidate_before(results.front().at, c.at)) goto done;
      std::span<const uint64_t> list = c.node->neighbours;
      if (pending != nullptr) {
        // During a build the stored list may be out of date; the pending one replaces it whole.
        if (const KnnPendingList* p = pending->find(c.at.id)) list = p->list();
      }
      for (const uint64_t m : list) {
        // Marked on discovery, not on scoring, so a node is read and then scored or counted as
        // unreadable once per walk.
        if (visited.insert(m)) batch.push_back(m);
      }
    }
  }
done:
  std::sort(results.begin(), results.end(), [](const Held& a, const Held& b) { return candidate_before(a.at, b.at); });
  std::vector<KnnScored> out;
  out.reserve(results.size());
  for (const Held& h : results) out.push_back({h.at, h.node});
  return out;
}

}  // namespace orvane_engine::vectors
